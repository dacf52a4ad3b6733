/*
 * Implements the thread pool and the spawning helpers. Before running its context, each pool
 * thread records its pool and context in a thread-local; this is how executor and current tell
 * pool threads from other threads. Each pool context also carries a PoolMark service, so
 * runs_one_at_a_time can recognise it from the executor alone. next_ is a shared round-robin
 * counter behind every way of picking a context.
 */
#include "runtime/executor.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace runtime {

namespace {

struct PoolThread {
    ThreadPool* pool = nullptr;
    asio::io_context* context = nullptr;
};
thread_local PoolThread pool_thread;

// Marks a context as a pool's: one thread runs it.
class PoolMark final : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;
    explicit PoolMark(asio::execution_context& owner) : service(owner) {}

  private:
    void shutdown() override {}
};

}  // namespace

ThreadPool::ThreadPool(std::size_t threads) {
    // A request for zero threads still yields one, so size() is never zero and the modulo in
    // next_executor is defined.
    threads = std::max<std::size_t>(threads, 1);
    contexts_.reserve(threads);
    work_.reserve(threads);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        // One thread per context: the hint lets Asio skip the locking a shared context needs.
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        asio::use_service<PoolMark>(*contexts_.back());
        // The work guard keeps run() from returning while the context has nothing queued; shutdown
        // drops it.
        work_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, context = contexts_[i].get()] {
            // Set before run, so every handler on this thread sees its pool and context.
            pool_thread = PoolThread{this, context};
            context->run();
        });
    }
}

ThreadPool::~ThreadPool() {
    shutdown();
}

asio::any_io_executor ThreadPool::executor() {
    if (pool_thread.pool == this) {
        return pool_thread.context->get_executor();
    }
    return next_executor();
}

asio::any_io_executor ThreadPool::next_executor() {
    // Relaxed order is enough because the counter only spreads work; with 3 contexts, a counter of
    // 7 picks index 1.
    std::size_t index = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
    return contexts_[index]->get_executor();
}

asio::any_io_executor ThreadPool::next_executor_except(const asio::any_io_executor& avoid) {
    const auto* plain = avoid ? avoid.target<asio::io_context::executor_type>() : nullptr;
    const asio::execution_context* avoided = plain != nullptr ? &plain->context() : nullptr;
    // Makes at most size() - 1 draws. If no other caller moves the counter meanwhile, consecutive
    // draws give distinct contexts, so the avoided one is hit at most once. With one context the
    // loop is skipped and that context is returned. An empty or non-plain avoid leaves avoided
    // null, so the first draw is taken.
    for (std::size_t tries = 1; tries < contexts_.size(); ++tries) {
        auto ex = next_executor();
        if (&asio::query(ex, asio::execution::context) != avoided) {
            return ex;
        }
    }
    return next_executor();
}

ThreadPool* ThreadPool::current() {
    return pool_thread.pool;
}

void ThreadPool::shutdown() {
    // An empty work_ marks an earlier shutdown, so stopping runs once; repeating the join loop
    // does nothing because threads_ was cleared.
    if (!work_.empty()) {
        work_.clear();
        for (auto& context : contexts_) {
            context->stop();
        }
    }
    for (auto& t : threads_) {
        // A pool thread that calls shutdown cannot join itself, so its thread is detached instead.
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

asio::any_io_executor executor() {
    if (ThreadPool* pool = ThreadPool::current()) {
        return pool->executor();
    }
    return shared_pool().executor();
}

asio::any_io_executor next_executor() {
    ThreadPool* pool = ThreadPool::current();
    return (pool != nullptr ? *pool : shared_pool()).next_executor();
}

bool runs_one_at_a_time(const asio::any_io_executor& ex) {
    if (ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
        ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr) {
        return true;
    }
    const auto* plain = ex.target<asio::io_context::executor_type>();
    // Only contexts built by a ThreadPool carry PoolMark, so an io_context made elsewhere gives
    // false here.
    return plain != nullptr && asio::has_service<PoolMark>(plain->context());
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
        // The flag is set in MarkDone's destructor, which runs when the coroutine frame ends,
        // whether the body returns or throws.
        struct MarkDone {
            std::atomic<bool>& flag;
            ~MarkDone() { flag = true; }
        } mark{*done};
        co_await std::move(body);
    }(std::move(task), handle.state_));
    return handle;
}

}  // namespace runtime
