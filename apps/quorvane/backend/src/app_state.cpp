/*
 * Builds the shared state once: the executor is the pool thread handed out by
 * runtime::next_executor, and every other field starts as a fresh, empty object.
 */
#include "quorvane/app_state.hpp"

namespace quorvane {

std::shared_ptr<AppState> AppState::create() {
    // The braced values follow AppState's field order, so a reordered or added field must be
    // matched here.
    auto state = std::make_shared<AppState>(AppState{
        runtime::next_executor(),
        std::make_shared<ClientSlot>(),
        std::make_shared<ServerSlot>(),
        zq_opcua::store::OpcUaStore::create(),
        std::make_shared<zq_opcua::simulator::SimRunning>(),
        std::make_shared<zq_opcua::simulator::SimValues>(),
    });
    return state;
}

}  // namespace quorvane
