/*
 * Drops crashes older than the window, then counts this one: crashes at 0s and 10s allow reloads,
 * 20s refuses, and 45s allows again.
 */
#include "webshell/crash_limit.hpp"

namespace webshell {

bool CrashLimit::reload_allowed(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= crash_window) {
        recent_.pop_front();
    }
    recent_.push_back(now);
    return recent_.size() < max_crashes;
}

}  // namespace webshell
