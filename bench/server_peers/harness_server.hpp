#pragma once

// The command harness (the application's back end) in a child process with its server started on
// a free loopback port: what the server benches measure against, so that one bench program can
// measure another build's harness (--harness). Its process is read from /proc: resident memory,
// CPU time, and its server's sockets by TCP state.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "line_process.hpp"

namespace bench {

[[noreturn]] void fail(const std::string& why);

// VmHWM and VmRSS of a process, in bytes.
struct Resident {
    std::size_t peak = 0;
    std::size_t now = 0;
};

Resident resident_of(pid_t pid);

class HarnessServer {
  public:
    explicit HarnessServer(const std::string& harness);

    std::uint16_t port() const { return port_; }
    Resident resident() const { return resident_of(process_.pid()); }
    // User and system CPU time of the harness's process so far.
    double cpu_seconds() const;
    // The server's sockets (on its port) in CLOSE-WAIT: peers gone, not yet closed here.
    int sockets_in_close_wait() const;

    // One command and its answer line; `args` is a JSON object. One caller at a time.
    std::string command(std::string_view name, std::string_view args = "{}");
    // The same, with the milliseconds it took; an answer that is not "ok" fails the bench.
    double timed_command(std::string_view name, std::string_view args = "{}");

  private:
    LineProcess process_;
    std::uint16_t port_ = 0;
    int next_id_ = 1;
};

// Waits until the server's resident set has not risen for `settled` (at most `limit`).
void settle(const HarnessServer& server,
            std::chrono::milliseconds settled = std::chrono::seconds(1),
            std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace bench
