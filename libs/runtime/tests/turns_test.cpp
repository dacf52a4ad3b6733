#include "runtime/turns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "qv_test/wait.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Task;

// What the takers of one test record; touched only on the pool's one thread, but read at the end.
struct Record {
    std::string order;
    std::atomic<int> finished{0};
};

Task<void> take_turns(char name, int turns, std::shared_ptr<Record> record) {
    for (int i = 0; i < turns; ++i) {
        co_await runtime::next_turn();
        record->order += name;
    }
    record->finished.fetch_add(1);
}

// Two tasks asking together are served in the order they asked, each behind the other; once
// both are done the queue is empty, and a task asking later is still served, every turn.
TEST(Turns, TurnsGoInTheOrderAskedAndAgainOnceTheQueueEmptied) {
    runtime::ThreadPool pool(1);
    auto record = std::make_shared<Record>();
    runtime::spawn(pool.executor(), take_turns('a', 3, record));
    runtime::spawn(pool.executor(), take_turns('b', 3, record));
    ASSERT_TRUE(qv_test::eventually([&] { return record->finished.load() == 2; }, 10s));
    EXPECT_EQ(record->order, "ababab");

    for (int later = 1; later <= 2; ++later) {
        runtime::spawn(pool.executor(), take_turns('c', 2, record));
        ASSERT_TRUE(qv_test::eventually([&] { return record->finished.load() == 2 + later; }, 10s))
            << "a task asking after the queue emptied waits for its turn (" << later << ")";
    }
    EXPECT_EQ(record->order, "abababcccc");
}

}  // namespace
