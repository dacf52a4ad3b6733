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

// A pool of threads running one io_context. Every command body and background task of the
// program runs on the shared pool; tests may make pools of their own.
class ThreadPool {
  public:
    explicit ThreadPool(std::size_t threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    asio::any_io_executor executor() { return context_.get_executor(); }
    asio::io_context& context() { return context_; }
    std::size_t size() const { return threads_.size(); }

    // Stops accepting work, lets the running handlers finish and joins the threads.
    void shutdown();

  private:
    asio::io_context context_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// The process-wide pool, started on first use with one thread per core (at least two).
ThreadPool& shared_pool();
inline asio::any_io_executor executor() {
    return shared_pool().executor();
}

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
