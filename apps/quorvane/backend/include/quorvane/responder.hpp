#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace quorvane {

// The way one command call is answered: exactly once, with either the result as compact JSON
// text or the error text as a JSON string.
class Responder {
  public:
    // `ok` tells success from failure; `json_text` is compact JSON in both cases.
    using Callback = std::function<void(bool ok, std::string json_text)>;

    Responder() = default;
    explicit Responder(Callback callback) : callback_(std::move(callback)) {}
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    void resolve(const nlohmann::ordered_json& value);
    void reject(std::string_view error_text);

    // True while the call can still be answered.
    bool pending() const { return static_cast<bool>(callback_); }

  private:
    void answer(bool ok, std::string json_text);

    Callback callback_;
};

// Writes `value` as compact JSON; text that is not valid UTF-8 is written with replacement
// characters instead of failing.
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace quorvane
