#pragma once

// What the connector tests share besides qv_test: a ticker that shows a blocked pool thread, and
// the lines of a captured log.

#include <runtime/executor.hpp>
#include <runtime/timeout.hpp>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zq_test {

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
