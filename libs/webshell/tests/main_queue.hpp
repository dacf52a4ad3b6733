#pragma once

// Stands in for the GTK main loop in tests: work posted "to the main thread" waits here until the
// test runs it.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "qv_test/wait.hpp"

namespace webshell::testing {

class MainQueue {
  public:
    void post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }

    // Runs everything queued so far (and whatever that queues).
    void drain() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) {
                    return;
                }
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }

    // Runs posted work until `done` holds or the time is up; answers `done`.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return qv_test::eventually(
            [&] {
                drain();
                return done();
            },
            limit, std::chrono::milliseconds(1));
    }

    std::function<void(std::function<void()>)> poster() {
        return [this](std::function<void()> work) { post(std::move(work)); };
    }

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace webshell::testing
