#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace runtime {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// A pool of threads, each running an io_context of its own: a task stays on the thread it was
// spawned on, so a chain of completions never hops between threads. Every command body and
// background task of the program runs on the shared pool; tests may make pools of their own.
class ThreadPool {
  public:
    explicit ThreadPool(std::size_t threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // From one of the pool's threads: that thread's own context. From elsewhere: the next
    // context in turn.
    asio::any_io_executor executor();
    // The next context in turn, wherever it is called from (to spread work over the threads).
    asio::any_io_executor next_executor();
    // The next context in turn that is not the one `avoid` runs on, when the pool has another.
    asio::any_io_executor next_executor_except(const asio::any_io_executor& avoid);
    std::size_t size() const { return contexts_.size(); }

    // The pool whose thread calls this, or null.
    static ThreadPool* current();

    // Stops accepting work, lets the running handlers finish and joins the threads.
    void shutdown();

  private:
    using Work = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<Work> work_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

// The process-wide pool, started on first use with one thread per core (at least two).
ThreadPool& shared_pool();
// The calling thread's own context when it is a thread of a pool; else the shared pool's next.
asio::any_io_executor executor();
// The next context in turn of the pool the caller runs on (the shared pool from elsewhere).
asio::any_io_executor next_executor();

// True when `ex` runs one handler at a time: a strand, or a context of a ThreadPool (each runs on
// one thread of its own), so that what runs on it needs no strand of its own.
bool runs_one_at_a_time(const asio::any_io_executor& ex);

// Runs `task` as a detached task on `ex`. An exception escaping a detached task is a broken
// invariant: it ends that task and is reported on standard error.
void spawn(asio::any_io_executor ex, Task<void> task);
inline void spawn(Task<void> task) {
    spawn(executor(), std::move(task));
}

// The handle of a spawned task. Releasing it never stops the task; it only tells whether the
// task has finished.
class TaskHandle {
  public:
    bool finished() const { return state_ && state_->load(); }

  private:
    friend TaskHandle spawn_with_handle(asio::any_io_executor, Task<void>);
    std::shared_ptr<std::atomic<bool>> state_;
};
TaskHandle spawn_with_handle(asio::any_io_executor ex, Task<void> task);
inline TaskHandle spawn_with_handle(Task<void> task) {
    return spawn_with_handle(executor(), std::move(task));
}

}  // namespace runtime
