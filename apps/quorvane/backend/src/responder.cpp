/*
 * Serialises answers to compact JSON and delivers each call's answer through its callback at most
 * once.
 */
#include "quorvane/responder.hpp"

#include <cassert>

namespace quorvane {

std::string compact_json(const nlohmann::ordered_json& value) {
    // An indent of -1 gives one line without whitespace; replace writes U+FFFD for bad UTF-8
    // instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string compact_json(const Answer& answer) {
    return answer ? compact_json(answer.value())
                  : compact_json(nlohmann::ordered_json(answer.error()));
}

void Responder::answer(Answer answer) {
    assert(callback_ && "a command call is answered exactly once");
    if (!callback_) {
        return;
    }
    // Cleared before the call, so a reentrant answer finds nothing pending and returns.
    auto callback = std::move(callback_);
    callback_ = nullptr;
    callback(std::move(answer));
}

}  // namespace quorvane
