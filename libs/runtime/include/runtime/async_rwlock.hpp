/*
 * Provides a read-write lock for coroutines whose whole state sits behind one std::mutex. read and
 * write both queue through async_acquire, which grants at once only when nothing is queued. The
 * guards they return call release when dropped or moved over, and release is what drains the
 * queue. A granted waiter's handler is always posted rather than run, so it resumes outside both
 * the acquiring and the releasing call.
 */
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/detail/wakeup.hpp"
#include "runtime/executor.hpp"

namespace runtime {

// A read-write lock for tasks: many readers or one writer, waited on without blocking a thread.
// Waiters queue in arrival order and a queued writer holds back later readers, so neither side
// starves.
class AsyncRwLock {
    enum class Mode { read, write };

  public:
    // One guard template serves both modes, and M tells release which count to undo. A moved-from
    // or default guard owns nothing and releases nothing.
    template <Mode M>
    class BasicGuard {
      public:
        BasicGuard() = default;
        explicit BasicGuard(AsyncRwLock* owner) : owner_(owner) {}
        BasicGuard(BasicGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        BasicGuard& operator=(BasicGuard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        BasicGuard(const BasicGuard&) = delete;
        BasicGuard& operator=(const BasicGuard&) = delete;
        ~BasicGuard() { release(); }

        bool owns_lock() const { return owner_ != nullptr; }
        void release() {
            if (owner_) {
                std::exchange(owner_, nullptr)->release(M);
            }
        }

      private:
        AsyncRwLock* owner_ = nullptr;
    };
    using ReadGuard = BasicGuard<Mode::read>;
    using WriteGuard = BasicGuard<Mode::write>;

    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  private:
    template <class Token>
    auto async_acquire(Mode mode, Token&& token) {
        return asio::async_initiate<Token, void()>(
            [this, mode](auto handler) {
                std::unique_lock lock(state_mutex_);
                // Requiring an empty queue stops a newcomer from overtaking queued waiters. With a
                // writer queued behind active readers, a new reader also queues instead of joining
                // them.
                const bool free_now =
                    waiters_.empty() && (mode == Mode::read ? !writer_ : !writer_ && readers_ == 0);
                if (free_now) {
                    grant(mode);
                    lock.unlock();
                    // The grant happens under the lock, but the handler is posted after unlocking,
                    // so the coroutine does not resume inside this call.
                    detail::Wakeup(std::move(handler)).post();
                    return;
                }
                waiters_.push_back(Waiter{mode, detail::Wakeup(std::move(handler))});
            },
            token);
    }

  public:
    Task<ReadGuard> read() {
        co_await async_acquire(Mode::read, asio::use_awaitable);
        co_return ReadGuard(this);
    }
    Task<WriteGuard> write() {
        co_await async_acquire(Mode::write, asio::use_awaitable);
        co_return WriteGuard(this);
    }

    // Never wait: they succeed only when the lock could be granted at once without overtaking
    // a queued waiter.
    std::optional<ReadGuard> try_read() {
        std::lock_guard lock(state_mutex_);
        if (writer_ || !waiters_.empty()) {
            return std::nullopt;
        }
        ++readers_;
        return ReadGuard(this);
    }
    std::optional<WriteGuard> try_write() {
        std::lock_guard lock(state_mutex_);
        if (writer_ || readers_ > 0 || !waiters_.empty()) {
            return std::nullopt;
        }
        writer_ = true;
        return WriteGuard(this);
    }

  private:
    struct Waiter {
        Mode mode;
        detail::Wakeup handler;
    };

    // Called only with state_mutex_ held, after the caller has checked that the mode can be
    // granted.
    void grant(Mode mode) {
        if (mode == Mode::read) {
            ++readers_;
        } else {
            writer_ = true;
        }
    }

    // Wakeups are collected under the lock and posted after it is released, so no handler runs
    // while state_mutex_ is held.
    void release(Mode mode) {
        std::vector<detail::Wakeup> ready;
        {
            std::lock_guard lock(state_mutex_);
            if (mode == Mode::read) {
                --readers_;
            } else {
                writer_ = false;
            }
            // Hand the lock to the front of the queue: one writer, or every reader up to the
            // next queued writer.
            while (!waiters_.empty() && !writer_) {
                // Example: the last reader leaves with queue [W, R, R]; W is granted and the loop
                // stops because writer_ is set. When W releases, both R are granted together. With
                // queue [R, W, R], the first R is granted and the loop stops at W while readers_
                // is 1.
                Waiter& front = waiters_.front();
                if (front.mode == Mode::write) {
                    if (readers_ > 0) {
                        break;
                    }
                    writer_ = true;
                } else {
                    ++readers_;
                }
                ready.push_back(std::move(front.handler));
                waiters_.pop_front();
            }
        }
        for (auto& handler : ready) {
            std::move(handler).post();
        }
    }

    std::mutex state_mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace runtime
