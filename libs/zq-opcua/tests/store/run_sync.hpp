#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

#include "runtime/executor.hpp"

namespace zq_test {

// Runs a task on the shared pool and blocks the test thread until it yields.
template <class T>
T run_sync(runtime::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto future =
        boost::asio::co_spawn(runtime::executor(), std::move(task), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
        throw std::runtime_error("task did not finish in time");
    }
    return future.get();
}

}  // namespace zq_test
