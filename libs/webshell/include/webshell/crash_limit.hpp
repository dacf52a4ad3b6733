#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace webshell {

// Decides whether a window's page is loaded again after its web view lost its process. A page
// whose process ends at every load would otherwise be loaded again for ever; once the process
// has ended `max_crashes` times within `crash_window`, the page is given up.
class CrashLimit {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t max_crashes = 3;
    static constexpr std::chrono::seconds crash_window{30};

    // Counts a lost process at `now`; answers whether the page may be loaded again.
    bool reload_allowed(Clock::time_point now);

  private:
    // The crashes within the window before the last one counted, oldest first.
    std::deque<Clock::time_point> recent_;
};

}  // namespace webshell
