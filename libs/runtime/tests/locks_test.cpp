/*
 * Tests the coroutine mutex and reader-writer lock. The contention tests run many tasks through
 * run_tasks, count how many holders are inside at once, and check those counts only after every
 * task has ended. The try-lock and queue-order tests work differently: the test thread holds the
 * lock, sleeps so spawned tasks can queue behind it, then releases it and waits on a promise set
 * from inside a task.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "qv_test/wait.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/async_rwlock.hpp"
#include "runtime/timeout.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Task;

// Runs `count` tasks on a four-thread pool and waits until all of them have finished.
template <class MakeTask>
void run_tasks(int count, MakeTask make_task) {
    // The pool is local to this call and ends with it, so the wait at the end has to cover every
    // task before returning.
    runtime::ThreadPool pool(4);
    std::atomic<int> remaining{count};
    std::promise<void> all_done;
    for (int i = 0; i < count; ++i) {
        runtime::spawn(
            pool.executor(),
            [](Task<void> body, std::atomic<int>& left, std::promise<void>& done) -> Task<void> {
                // Each wrapper awaits its body first and only then decrements, so the count
                // reaches 0 only after every body has finished. The task that takes the count from
                // 1 to 0 sets the promise, which happens exactly once; with 64 tasks that is the
                // 64th decrement.
                co_await std::move(body);
                if (--left == 0) {
                    done.set_value();
                }
            }(make_task(i), remaining, all_done));
    }
    auto finished = all_done.get_future();
    // Waits with a 30 s bound. The bodies hold references to the caller's locals, which therefore
    // have to outlive this wait.
    qv_test::wait_ready(finished, "the locking tasks", 30s);
}

TEST(AsyncMutex, ExcludesAcrossThreadsAndWaits) {
    runtime::AsyncMutex mutex;
    int inside = 0;
    int max_inside = 0;
    long counter = 0;  // deliberately unsynchronised: only the mutex protects it
    run_tasks(64, [&](int) -> Task<void> {
        for (int round = 0; round < 50; ++round) {
            auto guard = co_await mutex.lock();
            // inside counts the current holders, so if two tasks ever held the mutex together,
            // max_inside would reach 2.
            max_inside = std::max(max_inside, ++inside);
            long seen = counter;
            if (round % 10 == 0) {
                co_await runtime::sleep_for(100us);  // held across a wait
            }
            // Writing seen + 1 instead of incrementing counter makes a lost update visible. A
            // second holder between the read and this write would have its increment overwritten,
            // leaving counter below 64 * 50 = 3200.
            counter = seen + 1;
            --inside;
        }
    });
    EXPECT_EQ(max_inside, 1);
    EXPECT_EQ(counter, 64 * 50);
    EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, TryLockNeverWaits) {
    runtime::AsyncMutex mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(mutex.try_lock());
    // Releasing through the guard frees the mutex, so the try_lock after it succeeds.
    first->release();
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
    // With one pool thread the tasks run one after another, so they reach lock() in spawn order 0
    // to 4; the expected order rests on that.
    runtime::ThreadPool pool(1);
    runtime::AsyncMutex mutex;
    auto held = mutex.try_lock();
    std::vector<int> order;
    std::promise<void> done;
    for (int i = 0; i < 5; ++i) {
        runtime::spawn(pool.executor(),
                       [](runtime::AsyncMutex& m, std::vector<int>& out, int id,
                          std::promise<void>& finished) -> Task<void> {
                           auto g = co_await m.lock();
                           out.push_back(id);
                           // Task 4 arrived last, so once it enters, all five have entered if
                           // arrival order is kept.
                           if (id == 4) {
                               finished.set_value();
                           }
                       }(mutex, order, i, done));
    }
    std::this_thread::sleep_for(50ms);  // let every task queue up behind the held lock
    held->release();
    auto finished = done.get_future();
    qv_test::wait_ready(finished, "the tasks queued behind the lock", 10s);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
    runtime::AsyncRwLock lock;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> max_readers{0};
    std::atomic<bool> violated{false};
    run_tasks(48, [&](int i) -> Task<void> {
        for (int round = 0; round < 40; ++round) {
            // (i + round) % 4 == 0 makes about one turn in four a write. For example, task 1
            // writes in rounds 3, 7, 11 and so on, so readers and writers are mixed in every
            // round.
            if ((i + round) % 4 == 0) {
                auto g = co_await lock.write();
                // Checked while holding the write guard: the writer must be the only writer and
                // see no readers. A breach only sets the flag, so every task still runs to the
                // end.
                if (++writers != 1 || readers != 0) {
                    violated = true;
                }
                co_await runtime::sleep_for(50us);
                --writers;
            } else {
                auto g = co_await lock.read();
                int now = ++readers;
                int seen = max_readers;
                // This is a lock-free maximum. compare_exchange_weak reloads seen on failure, and
                // the loop stops once the stored value is at least now.
                while (now > seen && !max_readers.compare_exchange_weak(seen, now)) {
                }
                if (writers != 0) {
                    violated = true;
                }
                co_await runtime::sleep_for(50us);
                --readers;
            }
        }
    });
    EXPECT_FALSE(violated);
    // A peak above 1 shows that reads are shared rather than merely exclusive.
    EXPECT_GT(max_readers.load(), 1);
}

TEST(AsyncRwLock, TryNeverWaitsAndQueuedWriterHoldsBackReaders) {
    runtime::ThreadPool pool(2);
    runtime::AsyncRwLock lock;
    auto reader = lock.try_read();
    ASSERT_TRUE(reader);
    EXPECT_TRUE(lock.try_read());  // a second reader joins
    // A read guard is still held, so a writer cannot enter without waiting.
    EXPECT_FALSE(lock.try_write());

    std::promise<void> writer_in;
    runtime::spawn(pool.executor(),
                   [](runtime::AsyncRwLock& l, std::promise<void>& in) -> Task<void> {
                       auto g = co_await l.write();
                       in.set_value();
                   }(lock, writer_in));
    // Gives the spawned writer time to queue behind the reader before the next try_read is
    // checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(lock.try_read()) << "a queued writer must not be overtaken";
    reader->release();
    auto entered = writer_in.get_future();
    qv_test::wait_ready(entered, "the queued writer", 10s);
}

}  // namespace
