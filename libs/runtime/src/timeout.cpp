/*
 * Implements sleeping and the timeout wrapper for operations without a result, built on a steady
 * timer and on with_timeout.
 */
#include "runtime/timeout.hpp"

namespace runtime {

Task<void> sleep_for(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code ec;
    // redirect_error keeps a cancelled timer from throwing, so the sleep just ends early.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Task<bool> finished_within(Task<void> operation, Clock::duration limit) {
    auto wrapped = [](Task<void> op) -> Task<bool> {
        co_await std::move(op);
        co_return true;
    }(std::move(operation));
    auto done = co_await with_timeout<bool>(std::move(wrapped), limit);
    co_return done.has_value();
}

}  // namespace runtime
