// The built-in server's commands and the simulation commands. Lock order: the server before the
// store; the address space's blocking lock is only taken inside the server's mutex.

#include <zq_opcua/server.hpp>
#include <zq_opcua/simulator.hpp>

#include "quorvane/commands.hpp"

namespace quorvane::commands {

using nlohmann::json;
using zq_opcua::server::DEFAULT_NODES;
using zq_opcua::server::ServerNodeDef;

runtime::Task<CommandResult<std::string>> server_start(AppState& state, std::uint16_t port) {
    auto server_guard = co_await state.server->mutex.lock();
    auto url = co_await state.server->server.start(port, ServerNodeDef::default_nodes());
    if (!url) {
        co_return runtime::Err(std::move(url).error());
    }
    // Entries the store already has (from an earlier run or a simulation) keep their values.
    for (const auto& row : DEFAULT_NODES) {
        json initial = row.data_type == "Boolean" ? json(false) : json(0.0);
        co_await state.store.init_node(std::string(row.node_id), std::string(row.name),
                                       std::string(row.data_type), std::move(initial));
    }
    state.store.set_server_running(true);
    co_return std::move(url).value();
}

runtime::Task<CommandResult<void>> server_stop(AppState& state) {
    auto server_guard = co_await state.server->mutex.lock();
    auto stopped = co_await state.server->server.stop();
    if (!stopped) {
        co_return runtime::Err(std::string("Server not running"));
    }
    state.store.set_server_running(false);
    co_return CommandResult<void>{};
}

runtime::Task<json> server_read_nodes(AppState& state) {
    auto server_guard = co_await state.server->mutex.lock();
    const auto records = state.server->server.read_all_nodes(ServerNodeDef::default_nodes());
    json out = json::array();
    for (const auto& record : records) {
        // A sorted-key object: data_type, name, node_id, timestamp, value.
        json object = json::object();
        object["data_type"] = std::string(zq_opcua::server::default_data_type(record.node_id));
        object["name"] = record.name;
        object["node_id"] = record.node_id;
        object["timestamp"] = record.timestamp;
        object["value"] = record.value;
        out.push_back(std::move(object));
    }
    co_return out;
}

runtime::Task<CommandResult<void>> server_write_node(AppState& state, std::string node_id,
                                                     json value) {
    auto server_guard = co_await state.server->mutex.lock();
    const std::string data_type(zq_opcua::server::default_data_type(node_id));
    auto written = state.server->server.write_node(node_id, value, data_type);
    if (!written) {
        co_return runtime::Err(std::string(written.error()));
    }
    // The store keeps the value as the page sent it, not the converted one.
    co_await state.store.write(std::move(node_id), std::move(value));
    co_return CommandResult<void>{};
}

runtime::Task<void> sim_start(AppState& state, zq_opcua::simulator::SimDeviceProfile profile,
                              std::uint64_t interval_ms) {
    if (state.sim_running->is_set()) {
        co_await sim_stop_inner(state);
    }
    // Only a run started while the server runs is bound to the server's variables.
    zq_opcua::simulator::ServerBinding binding;
    {
        auto server_guard = co_await state.server->mutex.lock();
        binding.address_space = state.server->server.address_space;
        binding.namespace_index = state.server->server.namespace_index;
    }
    // Starting a run ends every older one, so overlapping starts leave exactly one run going.
    co_await zq_opcua::simulator::start_simulation(std::move(profile), interval_ms, state.store,
                                                   state.sim_running, state.sim_values,
                                                   std::move(binding));
}

runtime::Task<void> sim_stop_inner(AppState& state) {
    state.sim_running->stop();
    auto values_guard = co_await state.sim_values->mutex.lock();
    state.sim_values->values.clear();
}

runtime::Task<void> sim_stop(AppState& state) {
    co_await sim_stop_inner(state);
}

runtime::Task<std::vector<double>> sim_read_values(AppState& state) {
    auto values_guard = co_await state.sim_values->mutex.lock();
    co_return state.sim_values->values;
}

}  // namespace quorvane::commands
