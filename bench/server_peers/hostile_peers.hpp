#pragma once

// Peers the server benches play that more than one bench needs: a greedy peer with a session,
// and a stream of connections that send a Hello and stall.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "qv_test/raw_client.hpp"

namespace bench {

// A peer with a session that announces no size limits, so that only the server's bound its
// answers; from `from` (127.0.0.x) when given; its session asks for `session_timeout_ms`. Nothing
// when it found no session.
std::unique_ptr<uastack::server::testing::RawClient> greedy_peer(
    std::uint16_t port, const std::optional<boost::asio::ip::address>& from = std::nullopt,
    double session_timeout_ms = 60000);

// Opens connections from 127.0.0.1 that send a whole Hello, read the answer and stall, as fast as
// it can, until `stop`; keeps the last 64 open (the server closes the others to make room, or at
// its Hello time-out). `opened` counts the Hellos answered.
void stalled_hellos(std::uint16_t port, const std::atomic<bool>& stop, std::atomic<long>& opened);

}  // namespace bench
