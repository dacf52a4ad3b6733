#pragma once

// Returns the back end to the state it starts in, for a page that starts afresh (after its web
// view's process was lost) while the process lives on.

#include <runtime/executor.hpp>

#include <functional>
#include <memory>

#include "quorvane/app_state.hpp"

namespace quorvane {

// Stops the simulation, stops the server and drops the client, each through its command's own
// stop path. What was not running is left as it is; nothing here fails.
runtime::Task<void> reset_to_start(AppState& state);

// Runs `reset_to_start` where the commands run and then calls `done` once, on that thread.
void reset_then(std::shared_ptr<AppState> state, std::function<void()> done);

}  // namespace quorvane
