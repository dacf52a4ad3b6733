#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "runtime/executor.hpp"

namespace zq_test {

template <class Future>
void wait_or_throw(Future& future, std::chrono::seconds limit) {
    if (future.wait_for(limit) != std::future_status::ready) {
        throw std::runtime_error("task did not finish in time");
    }
}

// Runs a task on the shared pool and blocks the test thread until it yields.
template <class T>
T run_sync(runtime::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    if constexpr (std::is_void_v<T>) {
        auto future =
            boost::asio::co_spawn(runtime::executor(), std::move(task), boost::asio::use_future);
        wait_or_throw(future, limit);
        future.get();
    } else {
        // The future needs a default-constructible value; results of our own kind are not.
        auto wrapped = [](runtime::Task<T> inner) -> runtime::Task<std::optional<T>> {
            co_return std::optional<T>(co_await std::move(inner));
        };
        auto future = boost::asio::co_spawn(runtime::executor(), wrapped(std::move(task)),
                                            boost::asio::use_future);
        wait_or_throw(future, limit);
        return std::move(*future.get());
    }
}

}  // namespace zq_test
