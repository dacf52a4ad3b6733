#pragma once

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

#include "runtime/executor.hpp"
#include "runtime/one_shot.hpp"

namespace runtime {

using Clock = std::chrono::steady_clock;

// Suspends the calling task for `duration` without blocking its thread.
Task<void> sleep_for(Clock::duration duration);

namespace detail {
template <class T>
struct Outcome {
    std::optional<T> value;  // empty: the time ran out first
};
}  // namespace detail

// Waits at most `limit` for `operation`. Yields its result, or nothing when the time ran out
// first; in that case the operation goes on as a detached task and its result is dropped, so it
// must only hold shared state of its own.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> operation, Clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    auto outcome = std::make_shared<OneShot<detail::Outcome<T>>>();
    auto strand = asio::make_strand(ex);
    auto timer = std::make_shared<asio::steady_timer>(strand, limit);
    asio::dispatch(strand, [timer, outcome] {
        timer->async_wait([outcome](boost::system::error_code ec) {
            if (!ec) {
                outcome->set(detail::Outcome<T>{});
            }
        });
    });
    spawn(ex,
          [](Task<T> op, std::shared_ptr<OneShot<detail::Outcome<T>>> out,
             std::shared_ptr<asio::steady_timer> t, decltype(strand) s) -> Task<void> {
              T value = co_await std::move(op);
              if (out->set(detail::Outcome<T>{std::move(value)})) {
                  asio::dispatch(s, [t] { t->cancel(); });
              }
          }(std::move(operation), outcome, timer, strand));
    auto result = co_await outcome->wait();
    co_return std::move(result.value);
}

// Like with_timeout for an operation without a result: true when it finished in time.
Task<bool> finished_within(Task<void> operation, Clock::duration limit);

}  // namespace runtime
