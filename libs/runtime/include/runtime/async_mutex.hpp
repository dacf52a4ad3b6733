#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/wakeup.hpp"
#include "runtime/executor.hpp"

namespace runtime {

// A mutex that a task waits on without blocking its thread, and that may be held across waits.
// Waiters are served first come, first served; the lock is handed over directly to the next
// waiter so that no newcomer can overtake it.
class AsyncMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        bool owns_lock() const { return owner_ != nullptr; }
        void release() {
            if (owner_) {
                std::exchange(owner_, nullptr)->unlock();
            }
        }

      private:
        AsyncMutex* owner_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits until the lock is ours. The completion never runs inside this call.
    template <class Token>
    auto async_lock(Token&& token) {
        return asio::async_initiate<Token, void()>(
            [this](auto handler) {
                std::unique_lock lock(state_mutex_);
                if (!locked_) {
                    locked_ = true;
                    lock.unlock();
                    detail::Wakeup(std::move(handler)).post();
                    return;
                }
                waiters_.emplace_back(detail::Wakeup(std::move(handler)));
            },
            token);
    }

    // A free lock is taken at once, without a round through the executor.
    Task<Guard> lock() {
        if (auto free = try_lock()) {
            co_return std::move(*free);
        }
        co_await async_lock(asio::use_awaitable);
        co_return Guard(this);
    }

    // Takes the lock only if it is free and nobody is waiting for it; never waits.
    std::optional<Guard> try_lock() {
        std::lock_guard lock(state_mutex_);
        if (locked_) {
            return std::nullopt;
        }
        locked_ = true;
        return Guard(this);
    }

    bool is_locked() const {
        std::lock_guard lock(state_mutex_);
        return locked_;
    }

  private:
    void unlock() {
        std::unique_lock lock(state_mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        lock.unlock();
        std::move(next).post();
    }

    mutable std::mutex state_mutex_;
    bool locked_ = false;
    std::deque<detail::Wakeup> waiters_;
};

}  // namespace runtime
