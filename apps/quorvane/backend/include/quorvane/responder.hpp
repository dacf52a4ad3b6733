#pragma once

#include <nlohmann/json.hpp>
#include <runtime/result.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace quorvane {

// A command's answer: its result (null for a command without one), or its error text.
using Answer = runtime::Result<nlohmann::ordered_json, std::string>;

// The way one command call is answered: exactly once, with the answer as a value. Whoever sends
// it on writes it as text (`compact_json`).
class Responder {
  public:
    using Callback = std::function<void(Answer)>;

    Responder() = default;
    explicit Responder(Callback callback) : callback_(std::move(callback)) {}
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    void answer(Answer answer);
    void resolve(nlohmann::ordered_json value) { answer(std::move(value)); }
    void reject(std::string_view error_text) { answer(runtime::Err(std::string(error_text))); }

    // True while the call can still be answered.
    bool pending() const { return static_cast<bool>(callback_); }

  private:
    Callback callback_;
};

// Writes `value` as compact JSON; text that is not valid UTF-8 is written with replacement
// characters instead of failing.
std::string compact_json(const nlohmann::ordered_json& value);

// The answer as compact JSON text: the result, or the error text as a JSON string.
std::string compact_json(const Answer& answer);

}  // namespace quorvane
