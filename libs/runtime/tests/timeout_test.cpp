/*
 * Tests with_timeout, finished_within, OneShot and spawn_with_handle. run_on_pool runs each timed
 * task on a fresh two-thread pool with a 20 s bound. answer_after supplies work of a chosen
 * length, so a case's outcome depends only on whether its work is shorter than its limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "qv_test/wait.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/timeout.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Task;

// On a pool of its own, so a task left behind cannot slow the next test.
template <class T>
T run_on_pool(Task<T> task) {
    runtime::ThreadPool pool(2);
    return qv_test::run_task(pool, std::move(task), 20s);
}

Task<int> answer_after(std::chrono::milliseconds delay, int value) {
    co_await runtime::sleep_for(delay);
    co_return value;
}

TEST(WithTimeout, YieldsTheResultOrNothing) {
    struct Case {
        std::chrono::milliseconds work;
        std::chrono::milliseconds limit;
        std::optional<int> expected;
    };
    // The first two cases finish well inside their limits and yield 42. The third sleeps 2000 ms
    // against a 20 ms limit and yields an empty optional.
    for (const Case& c : {Case{0ms, 1000ms, 42}, Case{10ms, 2000ms, 42}, Case{2000ms, 20ms, {}}}) {
        EXPECT_EQ(run_on_pool(runtime::with_timeout(answer_after(c.work, 42), c.limit)),
                  c.expected);
    }
}

TEST(WithTimeout, GivesUpWithoutWaitingForTheOperation) {
    auto started = std::chrono::steady_clock::now();
    // The 2 s bound on elapsed time shows the call gave up after 50 ms instead of waiting out the
    // 3 s sleep.
    EXPECT_FALSE(run_on_pool(runtime::finished_within(runtime::sleep_for(3s), 50ms)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(OneShot, FirstSetWinsAndWakesEveryWaiter) {
    runtime::ThreadPool pool(2);
    runtime::OneShot<int> shot;
    std::promise<int> a;
    std::promise<int> b;
    for (auto* p : {&a, &b}) {
        runtime::spawn(pool.executor(),
                       [](runtime::OneShot<int>& s, std::promise<int>& out) -> Task<void> {
                           out.set_value(co_await s.wait());
                       }(shot, *p));
    }
    // Only the first set returns true. The value 2 is dropped, so both waiters, whenever they
    // started waiting, receive 1.
    EXPECT_TRUE(shot.set(1));
    EXPECT_FALSE(shot.set(2));
    for (auto* p : {&a, &b}) {
        auto woken = p->get_future();
        qv_test::wait_ready(woken, "a waiter of the one-shot", 10s);
        EXPECT_EQ(woken.get(), 1);
    }
}

}  // namespace

namespace {

TEST(TaskHandle, TellsWhenTheTaskHasFinished) {
    runtime::ThreadPool pool(2);
    runtime::OneShot<int> go;
    auto handle = runtime::spawn_with_handle(
        pool.executor(),
        [](runtime::OneShot<int>& g) -> runtime::Task<void> { co_await g.wait(); }(go));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(handle.finished());
    go.set(1);
    // Polls up to 500 times at 10 ms each, about 5 s, before the final check.
    for (int i = 0; i < 500 && !handle.finished(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(handle.finished());
}

}  // namespace
