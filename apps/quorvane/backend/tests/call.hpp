#pragma once

// Drives command_router the way the shell does and waits for the one answer.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "quorvane/command_router.hpp"
#include "qv_test/wait.hpp"

namespace quorvane::test {

struct Answer {
    bool ok = false;
    nlohmann::json value;  // the result, or the error text as a JSON string

    std::string error() const {
        return value.is_string() ? value.get<std::string>() : value.dump();
    }
};

// A call in flight; `wait` yields its answer.
class PendingCall {
  public:
    explicit PendingCall(std::future<Answer> future) : future_(std::move(future)) {}
    Answer wait(std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::source_location where = std::source_location::current()) {
        qv_test::wait_ready(future_, "a command", limit, where);
        return future_.get();
    }
    bool ready() const {
        return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

  private:
    std::future<Answer> future_;
};

// Starts a call; nothing when the router declines the name. Counts answers so a test can tell
// that the responder was used exactly once.
inline std::optional<PendingCall> start_call(const std::shared_ptr<AppState>& state,
                                             std::string name, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Invoke invoke{
        std::move(name), std::move(args), Responder([promise](quorvane::Answer answer) {
            // Through the text the page receives, as the shell sends it on.
            promise->set_value(Answer{answer.ok(), nlohmann::json::parse(compact_json(answer))});
        })};
    if (!command_router(state, invoke)) {
        EXPECT_TRUE(invoke.responder.pending()) << "a declined call must stay unanswered";
        return std::nullopt;
    }
    return PendingCall(std::move(future));
}

inline Answer call(const std::shared_ptr<AppState>& state, std::string name,
                   nlohmann::json args = nlohmann::json::object()) {
    auto pending = start_call(state, name, std::move(args));
    if (!pending) {
        ADD_FAILURE() << "router declined " << name;
        return Answer{false, "declined"};
    }
    return pending->wait();
}

}  // namespace quorvane::test
