/*
 * Checks that run_task yields a task's value or rethrows its exception, that a task running past
 * its limit aborts with the hang line naming limit and place, and that eventually tells a
 * condition that turns true from one that never does.
 */
#include "qv_test/wait.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/timeout.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Task;

Task<int> answer_after(std::chrono::milliseconds delay, int value) {
    co_await runtime::sleep_for(delay);
    co_return value;
}

Task<void> fail() {
    co_await runtime::sleep_for(1ms);
    throw std::runtime_error("broken");
}

TEST(RunTask, YieldsTheValueOrRethrows) {
    runtime::ThreadPool pool(2);
    EXPECT_EQ(qv_test::run_task(pool, answer_after(10ms, 42)), 42);
    EXPECT_THROW(qv_test::run_task(pool, fail()), std::runtime_error);
}

TEST(RunTaskDeathTest, AHangIsReportedWithItsLimitAndPlace) {
    // Pool threads are running, so the death test re-runs the program rather than only forking it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(qv_test::run_task(answer_after(10s, 1), 50ms),
                 "hang: a task did not finish within 50 ms \\(.*wait_test.cpp:[0-9]+\\)");
}

TEST(Eventually, TellsAConditionThatTurnsTrueFromOneThatNeverDoes) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        qv_test::eventually([&] { return std::chrono::steady_clock::now() > start + 20ms; }, 5s));
    // With the default 10 ms step this checks about four times before returning false.
    EXPECT_FALSE(qv_test::eventually([] { return false; }, 30ms));
}

}  // namespace
