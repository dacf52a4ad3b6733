#include "command_table.hpp"

#include <zq_opcua/json_read.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quorvane/args.hpp"
#include "quorvane/commands.hpp"

namespace quorvane::command_table {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using zq_opcua::simulator::SimDeviceProfile;
using zq_opcua::types::OpcUaConfig;
using zq_opcua::types::OpcUaNode;
using zq_opcua::types::OpcUaValue;

// ---- arguments: a key and the reader of its value ----

template <class T>
struct Arg {
    using Value = T;
    std::string_view key;
    runtime::Result<T, std::string> (*read)(const json&);
};

// The tick timer needs a period of at least one millisecond.
runtime::Result<std::uint64_t, std::string> read_interval_ms(const json& value) {
    auto interval = zq_opcua::json_read::read_u64(value);
    if (interval && *interval == 0) {
        return runtime::Err(
            zq_opcua::json_read::invalid_value(value, "an interval of at least 1 ms"));
    }
    return interval;
}

constexpr Arg<OpcUaConfig> config{"config", &OpcUaConfig::from_json};
constexpr Arg<std::vector<OpcUaNode>> tags{"tags", &OpcUaNode::list_from_json};
constexpr Arg<OpcUaNode> tag{"tag", &OpcUaNode::from_json};
constexpr Arg<OpcUaValue> tag_value{"value", &OpcUaValue::from_json};
constexpr Arg<std::uint16_t> port{"port", &zq_opcua::json_read::read_u16};
constexpr Arg<std::string> node_id{"nodeId", &zq_opcua::json_read::read_string};
constexpr Arg<json> any_value{"value", &args::read_any};
constexpr Arg<SimDeviceProfile> profile{"profile", &SimDeviceProfile::from_json};
constexpr Arg<std::uint64_t> interval_ms{"intervalMs", &read_interval_ms};

// ---- what a body yields, as the answer the page receives ----

Answer to_answer(commands::CommandResult<void> result) {
    if (!result) {
        return runtime::Err(std::move(result).error());
    }
    return ordered_json(nullptr);
}

template <class T>
Answer to_answer(commands::CommandResult<T> result) {
    if (!result) {
        return runtime::Err(std::move(result).error());
    }
    if constexpr (std::is_same_v<T, std::string>) {
        return ordered_json(std::move(result).value());
    } else {
        return zq_opcua::types::to_json(*result);
    }
}

Answer to_answer(json value) {
    return ordered_json(std::move(value));
}

Answer to_answer(const std::vector<double>& values) {
    ordered_json out = ordered_json::array();
    for (double value : values) {
        // JSON has no NaN or infinity.
        out.push_back(std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr));
    }
    return out;
}

// ---- decoding in declaration order, then the body ----

// Decodes one argument unless an earlier one failed; the first failure is kept.
template <class T>
std::optional<T> decode_arg(const Arg<T>& arg, const json& arguments, std::string_view command,
                            std::optional<std::string>& failure) {
    if (failure) {
        return std::nullopt;
    }
    auto value = args::decode(arguments, command, arg.key, arg.read);
    if (!value) {
        failure = std::move(value).error();
        return std::nullopt;
    }
    return std::move(value).value();
}

template <auto Body, const auto&... Args>
runtime::Task<Answer> run(AppState& state, const json& arguments, std::string_view command) {
    std::optional<std::string> failure;
    // A braced list is evaluated left to right: the arguments decode in their order.
    std::tuple decoded{decode_arg(Args, arguments, command, failure)...};
    if (failure) {
        co_return runtime::Err(std::move(*failure));
    }
    auto body = std::apply([&state](auto&... values) { return Body(state, std::move(*values)...); },
                           decoded);
    using Yield = typename decltype(body)::value_type;
    if constexpr (std::is_void_v<Yield>) {
        co_await std::move(body);
        co_return ordered_json(nullptr);
    } else {
        co_return to_answer(co_await std::move(body));
    }
}

// In the order the router compares them: by name length, and within one length as listed.
constexpr Command table[] = {
    {"connect", &run<commands::connect, config>},
    {"sim_stop", &run<commands::sim_stop>},
    {"read_tags", &run<commands::read_tags, tags>},
    {"write_tag", &run<commands::write_tag, tag, tag_value>},
    {"sim_start", &run<commands::sim_start, profile, interval_ms>},
    {"disconnect", &run<commands::disconnect>},
    {"server_stop", &run<commands::server_stop>},
    {"browse_nodes", &run<commands::browse_nodes>},
    {"server_start", &run<commands::server_start, port>},
    {"sim_read_values", &run<commands::sim_read_values>},
    {"server_read_nodes", &run<commands::server_read_nodes>},
    {"server_write_node", &run<commands::server_write_node, node_id, any_value>},
};

static_assert(std::ranges::is_sorted(table, {}, [](const Command& c) { return c.name.size(); }));

}  // namespace

std::span<const Command> commands() {
    return table;
}

// One search by length, then a whole-name comparison with each command of that length (at most
// three).
const Command* find(std::string_view name) {
    auto same_length = std::ranges::equal_range(table, name.size(), {},
                                                [](const Command& c) { return c.name.size(); });
    for (const Command& command : same_length) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

}  // namespace quorvane::command_table
