#pragma once

#include <chrono>
#include <memory>

#include "quorvane/app_state.hpp"

namespace quorvane {

// Ends the back end before the program exits: stops the simulation, the built-in server (its
// listener closed) and the client on the state's executor, waiting at most `limit` for them, then
// stops the shared pool and joins its threads, so that nothing still serves while static objects
// are destroyed. Called from outside the pool, once.
void shut_down(const std::shared_ptr<AppState>& state,
               std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace quorvane
