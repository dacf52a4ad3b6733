#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/detail/wakeup.hpp"
#include "runtime/executor.hpp"

namespace runtime {

// A value that is set once and awaited by any number of tasks. The first `set` wins; later ones
// are ignored and report false.
template <class T>
class OneShot {
  public:
    bool set(T value) {
        std::vector<detail::Wakeup> waiting;
        {
            std::lock_guard lock(mutex_);
            if (value_) {
                return false;
            }
            value_.emplace(std::move(value));
            waiting.swap(waiters_);
        }
        for (auto& handler : waiting) {
            std::move(handler).post();
        }
        return true;
    }

    std::optional<T> peek() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    bool is_set() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }

    // Waits until a value is set, then yields a copy of it.
    Task<T> wait() {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                std::unique_lock lock(mutex_);
                if (value_) {
                    lock.unlock();
                    detail::Wakeup(std::move(handler)).post();
                    return;
                }
                waiters_.emplace_back(detail::Wakeup(std::move(handler)));
            },
            asio::use_awaitable);
        std::lock_guard lock(mutex_);
        co_return *value_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
    std::vector<detail::Wakeup> waiters_;
};

}  // namespace runtime
