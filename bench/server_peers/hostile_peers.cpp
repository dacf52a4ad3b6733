/*
 * Builds two hostile peers for the server benches. greedy_peer takes a RawClient through hello,
 * channel and session activation in that order. stalled_hellos repeatedly opens loopback sockets
 * that send one encoded Hello, read once and then hold the connection.
 */
#include "hostile_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <deque>

#include "harness_server.hpp"
#include "qv_test/sockets.hpp"

namespace bench {

using uastack::server::testing::RawClient;

std::unique_ptr<RawClient> greedy_peer(std::uint16_t port,
                                       const std::optional<boost::asio::ip::address>& from,
                                       double session_timeout_ms) {
    auto peer = from ? std::make_unique<RawClient>(port, *from) : std::make_unique<RawClient>(port);
    // The calls short-circuit in order, so a failed hello skips the channel; any failure returns
    // nullptr and drops the client.
    if (!peer->connected() || !peer->hello(65536, /*no_size_limits=*/true) ||
        !peer->open_channel() || !peer->create_and_activate(session_timeout_ms)) {
        return nullptr;
    }
    return peer;
}

void stalled_hellos(std::uint16_t port, const std::atomic<bool>& stop, std::atomic<long>& opened) {
    namespace transport = uastack::transport;
    // Encoded once with default limits and reused for every connection.
    const auto hello = transport::encode_hello(
        transport::make_hello(transport::TransportLimits{}, "opc.tcp://localhost/"));
    std::deque<int> open;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (!stop.load(std::memory_order_relaxed)) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            fail("no socket for the stalled Hellos");
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(hello.size())) {
            qv_test::bound_blocking_waits(fd, std::chrono::seconds(1));
            std::array<std::uint8_t, 64> ack{};
            (void)::recv(fd, ack.data(), ack.size(), 0);
            // Counted only when connect and the full send succeed; the recv result is ignored, so
            // an unanswered Hello still counts.
            ++opened;
        }
        // Failed sockets are queued too, so they get closed; after each push the oldest is closed
        // once the queue exceeds 64, leaving at most 64.
        open.push_back(fd);
        if (open.size() > 64) {
            ::close(open.front());
            open.pop_front();
        }
    }
    // On stop, every remaining descriptor is closed.
    for (int fd : open) {
        ::close(fd);
    }
}

}  // namespace bench
