#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace webshell {

// The answer to one call from the page: a JSON value (members keep their order), or an error text.
using ReplyValue = nlohmann::ordered_json;
using Reply = runtime::Result<ReplyValue, std::string>;

// Answers one call. Only the first answer counts; later ones are ignored. May be called on any
// thread.
using Responder = std::function<void(Reply)>;

// The application's command handler: takes the call when `name` is one of its commands (and
// answers it later through `respond`), or returns false without answering.
using CommandHandler =
    std::function<bool(std::string_view name, nlohmann::json args, Responder respond)>;

// The JSON text the page receives: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string reply_envelope(const Reply& reply);

}  // namespace webshell
