#include "qv_test/sockets.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace {

// Binds a listener to `port` on every interface, as the built-in server does; -1 when refused.
int listen_on(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The ports handed out lie where no socket bound to port 0 can be given them, are free to bind,
// and are never handed out twice, also while the one before is still free.
TEST(UnusedPort, LiesOutsideTheEphemeralRangeIsFreeAndComesOnce) {
    unsigned low = 32768;
    unsigned high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 64; ++i) {
        const std::uint16_t port = qv_test::unused_port();
        ASSERT_NE(port, 0);
        EXPECT_TRUE(port < low || port > high) << port << " is in " << low << "-" << high;
        EXPECT_GE(port, 1024);
        EXPECT_TRUE(seen.insert(port).second) << port << " came twice";
        const int listener = listen_on(port);
        EXPECT_GE(listener, 0) << port;
        ::close(listener);
    }
}

// A port somebody listens on is not handed out.
TEST(UnusedPort, PassesOverAPortInUse) {
    const std::uint16_t first = qv_test::unused_port();
    ASSERT_NE(first, 0);
    // The next port it would walk to, taken meanwhile by somebody else.
    const int taken = listen_on(static_cast<std::uint16_t>(first + 1));
    ASSERT_GE(taken, 0);
    const std::uint16_t next = qv_test::unused_port();
    EXPECT_NE(next, 0);
    EXPECT_NE(next, first + 1);
    ::close(taken);
}

}  // namespace
