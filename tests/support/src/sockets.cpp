#include "qv_test/sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace qv_test {

namespace {

// The ports the system gives a socket bound to port 0 (or connected unbound); a port handed out
// here lies outside them, so no such socket takes it between the choice and the bind.
struct PortRange {
    unsigned low = 32768;
    unsigned high = 60999;
};

PortRange ephemeral_ports() {
    PortRange range;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    PortRange read;
    if (in >> read.low >> read.high && read.low <= read.high) {
        range = read;
    }
    return range;
}

// Ports below this need privileges.
constexpr unsigned kFirstPort = 1024;
constexpr unsigned kLastPort = 65535;

// The ports that may be handed out, in order: all but the ephemeral ones.
std::vector<std::uint16_t> candidate_ports() {
    const PortRange ephemeral = ephemeral_ports();
    std::vector<std::uint16_t> ports;
    for (unsigned port = kFirstPort; port <= kLastPort; ++port) {
        if (port < ephemeral.low || port > ephemeral.high) {
            ports.push_back(static_cast<std::uint16_t>(port));
        }
    }
    return ports;
}

// Test programs on this machine claim a port by locking its byte of one shared file; the lock
// lasts until the process ends (it belongs to the open file, which is never closed), so test
// programs running side by side never hand out the same port. -1 when the file cannot be had:
// then only the bind check guards.
int claims_file() {
    const auto path = std::filesystem::temp_directory_path() / "qv-test-ports.lock";
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}

bool claim(int file, std::uint16_t port) {
    if (file < 0) {
        return true;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = port;
    lock.l_len = 1;
    return ::fcntl(file, F_OFD_SETLK, &lock) == 0;
}

void release(int file, std::uint16_t port) {
    if (file < 0) {
        return;
    }
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = port;
    lock.l_len = 1;
    ::fcntl(file, F_OFD_SETLK, &lock);
}

// Whether a listener can bind `port` now, as the built-in server binds it.
bool bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

std::uint16_t unused_port() {
    static std::mutex mutex;
    static const std::vector<std::uint16_t> ports = candidate_ports();
    static const int file = claims_file();
    // Each process starts at a place of its own and walks on, never handing out a port twice
    // before it has walked through all of them.
    static std::size_t next = static_cast<std::size_t>(::getpid()) * 7919;
    const std::lock_guard guard(mutex);
    for (std::size_t tried = 0; tried < ports.size(); ++tried) {
        const std::uint16_t port = ports[next++ % ports.size()];
        if (!claim(file, port)) {
            continue;
        }
        if (bindable(port)) {
            return port;
        }
        release(file, port);
    }
    return 0;
}

void bound_blocking_waits(int socket, std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(limit - seconds);
    timeval bound{static_cast<time_t>(seconds.count()), static_cast<suseconds_t>(micro.count())};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

bool readable_within(int socket, std::chrono::milliseconds limit) {
    pollfd ready{socket, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace qv_test
