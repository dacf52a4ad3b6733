/*
 * Dispatches one command call by name through the command table. A known name gets a detached task
 * on the state's executor, which decodes the arguments, runs the body and answers the responder
 * once. An unknown name is handed back to the shell.
 */
#include "quorvane/command_router.hpp"

#include <exception>
#include <optional>

#include "command_table.hpp"

namespace quorvane {

namespace {

using nlohmann::json;

// The state is held by shared pointer and the arguments and responder by value, so they outlive
// the router's early return.
runtime::Task<void> run_call(const command_table::Command& command, std::shared_ptr<AppState> state,
                             json arguments, Responder responder) {
    std::optional<Answer> answer;
    try {
        answer.emplace(co_await command.run(*state, arguments, command.name));
    } catch (const std::exception& e) {
        // A broken invariant inside a body must still leave the page with an answer.
        answer.emplace(runtime::Err(std::string("Internal error: ") + e.what()));
    }
    // Answered outside the try, so an exception thrown by the responder's callback is not caught
    // and turned into a second answer.
    responder.answer(std::move(*answer));
}

}  // namespace

bool command_router(const std::shared_ptr<AppState>& state, Invoke& invoke) {
    const command_table::Command* command = command_table::find(invoke.command);
    // Returns before anything is moved out of invoke, so the shell can still reject through its
    // responder.
    if (command == nullptr) {
        return false;
    }
    runtime::spawn(state->executor,
                   run_call(*command, state, std::move(invoke.args), std::move(invoke.responder)));
    return true;
}

std::string command_not_found(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

}  // namespace quorvane
