#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "qv_test/wait.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/timeout.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Task;

// Each task notes the thread it runs on before and after every kind of wait; the pool has more
// threads than one so a hop would show.
TEST(ThreadPool, ATaskStaysOnTheThreadItWasSpawnedOn) {
    runtime::ThreadPool pool(4);
    runtime::OneShot<int> go;
    constexpr int kTasks = 16;
    std::vector<std::promise<bool>> stayed(kTasks);
    std::vector<std::promise<std::thread::id>> ran_on(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        runtime::spawn(pool.executor(),
                       [](runtime::OneShot<int>& shot, std::promise<bool>& out,
                          std::promise<std::thread::id>& where) -> Task<void> {
                           auto start = std::this_thread::get_id();
                           where.set_value(start);
                           bool same = true;
                           co_await runtime::sleep_for(1ms);
                           same = same && std::this_thread::get_id() == start;
                           co_await shot.wait();  // set from the test's own thread
                           same = same && std::this_thread::get_id() == start;
                           auto inner = co_await runtime::with_timeout(
                               [](std::thread::id expected) -> Task<bool> {
                                   co_return std::this_thread::get_id() == expected;
                               }(start),
                               5s);
                           same =
                               same && inner.value_or(false) && std::this_thread::get_id() == start;
                           // A task spawned from here lands on the same thread.
                           std::promise<std::thread::id> child;
                           runtime::spawn(runtime::executor(),
                                          [](std::promise<std::thread::id>& c) -> Task<void> {
                                              c.set_value(std::this_thread::get_id());
                                              co_return;
                                          }(child));
                           co_await runtime::sleep_for(1ms);
                           auto child_thread = child.get_future();
                           same = same && child_thread.wait_for(0s) == std::future_status::ready &&
                                  child_thread.get() == start;
                           out.set_value(same);
                       }(go, stayed[i], ran_on[i]));
    }
    std::set<std::thread::id> threads;
    for (auto& where : ran_on) {
        auto f = where.get_future();
        qv_test::wait_ready(f, "a task noting its thread", 10s);
        threads.insert(f.get());
    }
    go.set(1);
    for (auto& s : stayed) {
        auto f = s.get_future();
        qv_test::wait_ready(f, "a task comparing its threads", 10s);
        EXPECT_TRUE(f.get());
    }
    // Work given from outside the pool is spread over its threads.
    EXPECT_EQ(threads.size(), pool.size());
}

// What may skip a strand: a pool's thread and a strand do; a context that any number of threads
// may run does not.
// Work spread over the pool can keep one thread free; a pool of one has no other to offer.
TEST(ThreadPool, SpreadsWorkAroundAThreadKeptFree) {
    runtime::ThreadPool pool(3);
    const auto kept = pool.next_executor();
    std::set<const boost::asio::execution_context*> used;
    for (int i = 0; i < 9; ++i) {
        auto ex = pool.next_executor_except(kept);
        EXPECT_NE(ex, kept);
        used.insert(&boost::asio::query(ex, boost::asio::execution::context));
    }
    EXPECT_EQ(used.size(), 2u);
    runtime::ThreadPool single(1);
    EXPECT_EQ(single.next_executor_except(single.next_executor()), single.next_executor());
}

TEST(ThreadPool, TellsWhatRunsOneHandlerAtATime) {
    runtime::ThreadPool pool(2);
    boost::asio::io_context shared;
    EXPECT_TRUE(runtime::runs_one_at_a_time(pool.executor()));
    EXPECT_TRUE(runtime::runs_one_at_a_time(boost::asio::make_strand(shared)));
    EXPECT_FALSE(runtime::runs_one_at_a_time(shared.get_executor()));
}

}  // namespace
