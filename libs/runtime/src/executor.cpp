#include "runtime/executor.hpp"

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace runtime {

ThreadPool::ThreadPool(std::size_t threads)
    : work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          context_.get_executor())) {
    threads = std::max<std::size_t>(threads, 1);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { context_.run(); });
    }
}

ThreadPool::~ThreadPool() {
    shutdown();
}

void ThreadPool::shutdown() {
    if (work_) {
        work_.reset();
        context_.stop();
    }
    for (auto& t : threads_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
            t.join();
        } else if (t.joinable()) {
            t.detach();
        }
    }
    threads_.clear();
}

ThreadPool& shared_pool() {
    // Never destroyed: detached tasks may still hold the pool's executor at exit.
    static ThreadPool* pool = new ThreadPool(std::max(2u, std::thread::hardware_concurrency()));
    return *pool;
}

void spawn(asio::any_io_executor ex, Task<void> task) {
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr error) {
        if (!error) {
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "task failed with an unknown exception\n");
        }
    });
}

TaskHandle spawn_with_handle(asio::any_io_executor ex, Task<void> task) {
    TaskHandle handle;
    handle.state_ = std::make_shared<std::atomic<bool>>(false);
    spawn(ex, [](Task<void> body, std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
        struct MarkDone {
            std::atomic<bool>& flag;
            ~MarkDone() { flag = true; }
        } mark{*done};
        co_await std::move(body);
    }(std::move(task), handle.state_));
    return handle;
}

}  // namespace runtime
