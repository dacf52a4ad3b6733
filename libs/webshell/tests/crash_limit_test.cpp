/*
 * Checks CrashLimit's rule for reloading after a crash: a reload is refused when the crash is the
 * third within 30 seconds, measured from the crash two before it, so a third crash exactly 30,000
 * ms after that one is allowed again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webshell/crash_limit.hpp"

namespace webshell {
namespace {

using std::chrono::milliseconds;

// Each case: when the process ended (ms after the first), and the answer expected each time.
TEST(CrashLimit, GivesUpOnThirdCrashWithinThirtySeconds) {
    struct Case {
        const char* what;
        std::vector<int> at_ms;
        std::vector<bool> reloaded;
    };
    for (const auto& [what, at_ms, reloaded] : {
             Case{"one crash", {0}, {true}},
             Case{"three in a row", {0, 100, 200}, {true, true, false}},
             Case{"the third just inside the window", {0, 1, 29'999}, {true, true, false}},
             Case{"the first out of the window at the third", {0, 1, 30'000}, {true, true, true}},
             Case{"one every twenty seconds",
                  {0, 20'000, 40'000, 60'000, 80'000},
                  {true, true, true, true, true}},
             Case{"a quiet spell, then three",
                  {0, 60'000, 60'500, 61'000},
                  {true, true, true, false}},
         }) {
        CrashLimit limit;
        // Times start from the clock's zero point, so the test never reads the real clock.
        const CrashLimit::Clock::time_point start{};
        std::vector<bool> answers;
        for (const int ms : at_ms) {
            // For example at 0, 1 and 30,000 ms the third crash is 30,000 ms after the first,
            // which is outside the window, so all three answers are true.
            answers.push_back(limit.reload_allowed(start + milliseconds(ms)));
        }
        EXPECT_EQ(answers, reloaded) << what;
    }
}

}  // namespace
}  // namespace webshell
