#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <runtime/executor.hpp>
#include <runtime/timeout.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zq_test {

// Runs `task` on `pool` and blocks the test thread (never a pool thread) until it yields. A task
// still running after `limit` is a hang: the test binary stops there rather than leave a task
// pointing at the test's locals.
template <class T>
T run_on(runtime::ThreadPool& pool, runtime::Task<T> task,
         std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto wrapped = [](runtime::Task<T> inner) -> runtime::Task<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(inner));
    };
    auto future =
        boost::asio::co_spawn(pool.executor(), wrapped(std::move(task)), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "a task did not finish within %lld s\n",
                     static_cast<long long>(limit.count()));
        std::abort();
    }
    return std::move(*future.get());
}

// Counts ticks every 50 ms on the pool until stopped: a pool thread blocked by a waiting task
// shows up as missing ticks.
class Ticker {
  public:
    explicit Ticker(runtime::ThreadPool& pool) : state_(std::make_shared<State>()) {
        runtime::spawn(pool.executor(), [](std::shared_ptr<State> state) -> runtime::Task<void> {
            while (!state->stop) {
                co_await runtime::sleep_for(std::chrono::milliseconds(50));
                ++state->ticks;
            }
        }(state_));
    }
    ~Ticker() { state_->stop = true; }
    int ticks() const { return state_->ticks; }

  private:
    struct State {
        std::atomic<bool> stop{false};
        std::atomic<int> ticks{0};
    };
    std::shared_ptr<State> state_;
};

// The lines of `text` that start with `prefix`, with the prefix removed.
inline std::vector<std::string> lines_with_prefix(const std::string& text,
                                                  const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line.substr(prefix.size()));
        }
    }
    return lines;
}

}  // namespace zq_test
