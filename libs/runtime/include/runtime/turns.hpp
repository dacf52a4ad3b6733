#pragma once

// Tasks of one execution context taking turns. A task with more work than one step of it asks
// for the next turn and is resumed after every task that asked before it, one a time: one turn
// is handed out at a time per context, so whatever else is posted to the context (completions of
// reads, accepts, timers) runs after at most the one turn being run, however many tasks wait.

#include "runtime/executor.hpp"

namespace runtime {

// Resumes the calling task at its next turn on its executor's context.
Task<void> next_turn();

}  // namespace runtime
