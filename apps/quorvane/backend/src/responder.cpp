#include "quorvane/responder.hpp"

#include <cassert>

namespace quorvane {

std::string compact_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Responder::resolve(const nlohmann::ordered_json& value) {
    answer(true, compact_json(value));
}

void Responder::reject(std::string_view error_text) {
    answer(false, compact_json(nlohmann::ordered_json(std::string(error_text))));
}

void Responder::answer(bool ok, std::string json_text) {
    assert(callback_ && "a command call is answered exactly once");
    if (!callback_) {
        return;
    }
    auto callback = std::move(callback_);
    callback_ = nullptr;
    callback(ok, std::move(json_text));
}

}  // namespace quorvane
