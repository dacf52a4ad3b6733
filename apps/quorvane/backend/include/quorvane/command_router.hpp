#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "quorvane/app_state.hpp"
#include "quorvane/responder.hpp"

namespace quorvane {

// One command call as the shell hands it over.
struct Invoke {
    std::string command;
    nlohmann::json args;  // the page's arguments object
    Responder responder;
};

// Takes the call when its name is one of the twelve commands: moves its arguments and responder
// into a task of its own on the state's executor, returns true at once and never waits for it.
// Returns false for any other name and leaves the call untouched and unanswered; the shell then
// answers it with `command_not_found`.
bool command_router(const std::shared_ptr<AppState>& state, Invoke& invoke);

// "Command {name} not found", the name as the page sent it.
std::string command_not_found(std::string_view name);

}  // namespace quorvane
