#pragma once

// The bodies of the twelve commands, with their arguments already decoded. Each yields its result
// or the one error text the page receives.

#include <nlohmann/json.hpp>
#include <runtime/executor.hpp>
#include <runtime/result.hpp>
#include <zq_opcua/simulator_profile.hpp>
#include <zq_opcua/types.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "quorvane/app_state.hpp"

namespace quorvane::commands {

using zq_opcua::types::OpcUaConfig;
using zq_opcua::types::OpcUaNode;
using zq_opcua::types::OpcUaValue;

template <class T>
using CommandResult = runtime::Result<T, std::string>;

// ---- connection ----
runtime::Task<CommandResult<void>> connect(AppState& state, OpcUaConfig config);
runtime::Task<CommandResult<void>> disconnect(AppState& state);
runtime::Task<CommandResult<std::vector<OpcUaNode>>> browse_nodes(AppState& state);

// ---- tags ----
runtime::Task<CommandResult<std::vector<OpcUaValue>>> read_tags(AppState& state,
                                                                std::vector<OpcUaNode> tags);
runtime::Task<CommandResult<void>> write_tag(AppState& state, OpcUaNode tag, OpcUaValue value);

// ---- built-in server ----
// Yields the endpoint URL.
runtime::Task<CommandResult<std::string>> server_start(AppState& state, std::uint16_t port);
runtime::Task<CommandResult<void>> server_stop(AppState& state);
// One object per readable default variable, members in key order: data_type, name, node_id,
// timestamp (milliseconds since 1601), value.
runtime::Task<nlohmann::json> server_read_nodes(AppState& state);
runtime::Task<CommandResult<void>> server_write_node(AppState& state, std::string node_id,
                                                     nlohmann::json value);

// ---- simulation ----
runtime::Task<void> sim_start(AppState& state, zq_opcua::simulator::SimDeviceProfile profile,
                              std::uint64_t interval_ms);
runtime::Task<void> sim_stop(AppState& state);
// Ends every run started so far and empties the latest values.
runtime::Task<void> sim_stop_inner(AppState& state);
runtime::Task<std::vector<double>> sim_read_values(AppState& state);

}  // namespace quorvane::commands
