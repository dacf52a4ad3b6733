#pragma once

// Bounded waits for tests and benchmarks. Every wait has a limit; a wait that runs out is a hang,
// and a hang is reported in one way: one line on standard error naming what did not finish,
// after how long and where the wait was, and then the process aborts. Carrying on is not safe: a
// task still running may point at the waiting test's locals.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/executor.hpp"

namespace qv_test {

// The limit of a wait that names none: far above any healthy wait, well below ctest's time-out.
inline constexpr std::chrono::milliseconds default_limit = std::chrono::seconds(60);

// Writes "hang: <what> did not finish within <limit> ms (<file>:<line>)" and aborts.
[[noreturn]] void report_hang(std::string_view what, std::chrono::milliseconds limit,
                              std::source_location where);

// Waits for `future` for at most `limit`; a future still not ready is a hang.
template <class Future>
void wait_ready(Future& future, std::string_view what,
                std::chrono::milliseconds limit = default_limit,
                std::source_location where = std::source_location::current()) {
    if (future.wait_for(limit) != std::future_status::ready) {
        report_hang(what, limit, where);
    }
}

// Runs `task` on `executor` and blocks the calling thread (never one of the executor's) until it
// yields its value, for at most `limit`. An exception escaping the task is rethrown here.
template <class T>
T run_task(boost::asio::any_io_executor executor, runtime::Task<T> task,
           std::chrono::milliseconds limit = default_limit,
           std::source_location where = std::source_location::current()) {
    if constexpr (std::is_void_v<T>) {
        auto future = boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future);
        wait_ready(future, "a task", limit, where);
        future.get();
    } else {
        // The future needs a default-constructible value; results of our own kind are not.
        auto wrapped = [](runtime::Task<T> inner) -> runtime::Task<std::optional<T>> {
            co_return std::optional<T>(co_await std::move(inner));
        };
        auto future =
            boost::asio::co_spawn(executor, wrapped(std::move(task)), boost::asio::use_future);
        wait_ready(future, "a task", limit, where);
        return std::move(*future.get());
    }
}

template <class T>
T run_task(runtime::ThreadPool& pool, runtime::Task<T> task,
           std::chrono::milliseconds limit = default_limit,
           std::source_location where = std::source_location::current()) {
    return run_task(pool.executor(), std::move(task), limit, where);
}

// On the process-wide pool.
template <class T>
T run_task(runtime::Task<T> task, std::chrono::milliseconds limit = default_limit,
           std::source_location where = std::source_location::current()) {
    return run_task(runtime::executor(), std::move(task), limit, where);
}

// Checks `condition` every `every` until it holds (true) or `limit` has passed (false). For
// conditions a test expects to turn true at some point, where not turning true is a finding of
// the test rather than a hang.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(10));

}  // namespace qv_test
