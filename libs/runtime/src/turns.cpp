/*
 * Keeps one TurnQueue service per execution context, found through use_service on the context of
 * the caller's executor. next_turn parks the coroutine's handler in that queue. push posts a
 * runner only when none is scheduled. Each runner resumes exactly one waiter and then posts itself
 * again, so waiters resume in push order with other posted work between them.
 */
#include "runtime/turns.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace runtime {

namespace {

// A task waiting for its turn: the completion handler that resumes it.
struct Waiting {
    virtual ~Waiting() = default;
    virtual void resume() = 0;
};

template <class Handler>
struct WaitingHandler final : Waiting {
    explicit WaitingHandler(Handler h) : handler(std::move(h)) {}
    void resume() override { std::move(handler)(); }
    Handler handler;
};

// The tasks of one context waiting for their turn, in order. One runner is posted at a time; it
// resumes the first task and, when others wait, posts itself again behind what came meanwhile.
class TurnQueue : public asio::execution_context::service {
  public:
    using key_type = TurnQueue;
    static inline asio::execution_context::id id;

    explicit TurnQueue(asio::execution_context& context) : service(context) {}

    void push(std::unique_ptr<Waiting> handler, const asio::any_io_executor& ex) {
        bool post = false;
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(handler));
            // scheduled_ stays true from the post until a runner finds the queue empty, so pushes
            // made meanwhile never post a second runner.
            post = !scheduled_;
            scheduled_ = true;
        }
        if (post) {
            schedule(ex);
        }
    }

  private:
    void shutdown() override {
        // Declared before the lock guard, so the handlers are destroyed after the mutex is
        // released.
        std::deque<std::unique_ptr<Waiting>> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(waiting_);
    }

    void schedule(const asio::any_io_executor& ex) {
        asio::post(ex, [this, ex] { run(ex); });
    }

    void run(const asio::any_io_executor& ex) {
        std::unique_ptr<Waiting> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                scheduled_ = false;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // Resumed outside the lock, because the resumed task may call next_turn again and push,
        // which locks mutex_.
        next->resume();
        bool more = false;
        {
            std::lock_guard lock(mutex_);
            more = !waiting_.empty();
            scheduled_ = more;
        }
        if (more) {
            // Example: A and B are pushed together. This run resumes A, sees B waiting and posts
            // again, so handlers posted while A ran come before B.
            schedule(ex);
        }
    }

    std::mutex mutex_;
    std::deque<std::unique_ptr<Waiting>> waiting_;
    bool scheduled_ = false;
};

}  // namespace

Task<void> next_turn() {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [ex](auto handler) {
            auto& queue = asio::use_service<TurnQueue>(asio::query(ex, asio::execution::context));
            queue.push(std::make_unique<WaitingHandler<std::decay_t<decltype(handler)>>>(
                           std::move(handler)),
                       ex);
        },
        asio::use_awaitable);
}

}  // namespace runtime
