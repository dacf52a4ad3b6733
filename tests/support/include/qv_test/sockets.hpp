#pragma once

// Sockets of the tests' own: a port with nobody behind it, and blocking waits with a bound.

#include <chrono>
#include <cstdint>

namespace qv_test {

// A loopback port nobody listens on right now, chosen by the system (bound once, then released);
// 0 when none could be had. For tests of a peer that is not there.
std::uint16_t unused_port();

// How long a test waits for one answer on a blocking socket of its own: a peer silent for longer
// has stopped answering, and the test fails there instead of hanging.
inline constexpr std::chrono::milliseconds answer_limit = std::chrono::seconds(10);

// Makes every blocking read and write on `socket` give up (with EAGAIN) after `limit`. Boost.Asio's
// blocking reads wait on past that; a test reading through them asks readable_within first.
void bound_blocking_waits(int socket, std::chrono::milliseconds limit = answer_limit);

// Whether `socket` has something to read (data, or its end) within `limit`.
bool readable_within(int socket, std::chrono::milliseconds limit = answer_limit);

}  // namespace qv_test
