#include "quorvane/reset.hpp"

#include <exception>
#include <iostream>

#include "quorvane/commands.hpp"

namespace quorvane {

runtime::Task<void> reset_to_start(AppState& state) {
    // The simulation first: a run bound to the server writes its variables until it ends.
    co_await commands::sim_stop(state);
    // "Server not running" and a failed disconnect leave nothing to undo: the server is stopped
    // and the client slot is empty either way.
    (void)co_await commands::server_stop(state);
    (void)co_await commands::disconnect(state);
}

namespace {

runtime::Task<void> reset_task(std::shared_ptr<AppState> state, std::function<void()> done) {
    try {
        co_await reset_to_start(*state);
    } catch (const std::exception& e) {
        // The page comes back all the same; it must not wait for a reset that broke.
        std::cerr << "reset of the back end failed: " << e.what() << std::endl;
    }
    done();
}

}  // namespace

void reset_then(std::shared_ptr<AppState> state, std::function<void()> done) {
    auto executor = state->executor;
    runtime::spawn(executor, reset_task(std::move(state), std::move(done)));
}

}  // namespace quorvane
