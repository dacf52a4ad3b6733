/*
 * Writes the one-line hang report, and polls a condition until it holds or its time runs out.
 */
#include "qv_test/wait.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace qv_test {

void report_hang(std::string_view what, std::chrono::milliseconds limit,
                 std::source_location where) {
    // %.*s prints the string_view by length, as it need not end in a null byte.
    std::fprintf(stderr, "hang: %.*s did not finish within %lld ms (%s:%u)\n",
                 static_cast<int>(what.size()), what.data(), static_cast<long long>(limit.count()),
                 where.file_name(), static_cast<unsigned>(where.line()));
    // abort does not flush stdio, so the line is flushed first.
    std::fflush(stderr);
    std::abort();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Checked once more at the deadline, so a condition turning true during the last sleep
            // counts.
            return condition();
        }
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace qv_test
