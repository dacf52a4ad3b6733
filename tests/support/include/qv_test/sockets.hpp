#pragma once

// Sockets of the tests' own: a port with nobody behind it, and blocking waits with a bound.

#include <chrono>
#include <cstdint>

namespace qv_test {

// A port nobody listens on right now, for a server of the test to bind (also again after a stop)
// or for a peer that is not there; 0 when none could be had. It lies outside the system's
// ephemeral range, so no socket bound to port 0 (a client's, a peer's, another program's) is
// given it meanwhile, and no other test program on the machine is handed it while this one runs.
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
