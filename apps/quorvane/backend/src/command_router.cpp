#include "quorvane/command_router.hpp"

#include <zq_opcua/json_read.hpp>

#include <cmath>
#include <exception>

#include "quorvane/args.hpp"
#include "quorvane/commands.hpp"

namespace quorvane {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using zq_opcua::json_read::invalid_value;
using zq_opcua::json_read::read_string;
using zq_opcua::json_read::read_u16;
using zq_opcua::json_read::read_u64;
using zq_opcua::simulator::SimDeviceProfile;
using zq_opcua::types::OpcUaConfig;
using zq_opcua::types::OpcUaNode;
using zq_opcua::types::OpcUaValue;

using Answer = runtime::Result<ordered_json, std::string>;
using Handler = runtime::Task<Answer> (*)(AppState&, const json&);

// Shortens the decode-then-bail steps of the handlers below.
#define QV_DECODE(var, command, key, reader)                  \
    auto var = args::decode(arguments, command, key, reader); \
    if (!var) {                                               \
        co_return runtime::Err(std::move(var).error());       \
    }

Answer null_or_error(commands::CommandResult<void> result) {
    if (!result) {
        return runtime::Err(std::move(result).error());
    }
    return ordered_json(nullptr);
}

runtime::Task<Answer> run_connect(AppState& state, const json& arguments) {
    QV_DECODE(config, "connect", "config", OpcUaConfig::from_json);
    co_return null_or_error(co_await commands::connect(state, std::move(config).value()));
}

runtime::Task<Answer> run_disconnect(AppState& state, const json&) {
    co_return null_or_error(co_await commands::disconnect(state));
}

runtime::Task<Answer> run_browse_nodes(AppState& state, const json&) {
    auto nodes = co_await commands::browse_nodes(state);
    if (!nodes) {
        co_return runtime::Err(std::move(nodes).error());
    }
    co_return zq_opcua::types::to_json(*nodes);
}

runtime::Task<Answer> run_read_tags(AppState& state, const json& arguments) {
    QV_DECODE(tags, "read_tags", "tags", OpcUaNode::list_from_json);
    auto values = co_await commands::read_tags(state, std::move(tags).value());
    if (!values) {
        co_return runtime::Err(std::move(values).error());
    }
    co_return zq_opcua::types::to_json(*values);
}

runtime::Task<Answer> run_write_tag(AppState& state, const json& arguments) {
    QV_DECODE(tag, "write_tag", "tag", OpcUaNode::from_json);
    QV_DECODE(value, "write_tag", "value", OpcUaValue::from_json);
    co_return null_or_error(
        co_await commands::write_tag(state, std::move(tag).value(), std::move(value).value()));
}

runtime::Task<Answer> run_server_start(AppState& state, const json& arguments) {
    QV_DECODE(port, "server_start", "port", read_u16);
    auto url = co_await commands::server_start(state, *port);
    if (!url) {
        co_return runtime::Err(std::move(url).error());
    }
    co_return ordered_json(std::move(url).value());
}

runtime::Task<Answer> run_server_stop(AppState& state, const json&) {
    co_return null_or_error(co_await commands::server_stop(state));
}

runtime::Task<Answer> run_server_read_nodes(AppState& state, const json&) {
    co_return ordered_json(co_await commands::server_read_nodes(state));
}

runtime::Task<Answer> run_server_write_node(AppState& state, const json& arguments) {
    QV_DECODE(node_id, "server_write_node", "nodeId", read_string);
    QV_DECODE(value, "server_write_node", "value", args::read_any);
    co_return null_or_error(co_await commands::server_write_node(state, std::move(node_id).value(),
                                                                 std::move(value).value()));
}

// The tick timer needs a period of at least one millisecond.
runtime::Result<std::uint64_t, std::string> read_interval_ms(const json& value) {
    auto interval = read_u64(value);
    if (interval && *interval == 0) {
        return runtime::Err(invalid_value(value, "an interval of at least 1 ms"));
    }
    return interval;
}

runtime::Task<Answer> run_sim_start(AppState& state, const json& arguments) {
    QV_DECODE(profile, "sim_start", "profile", SimDeviceProfile::from_json);
    QV_DECODE(interval_ms, "sim_start", "intervalMs", read_interval_ms);
    co_await commands::sim_start(state, std::move(profile).value(), *interval_ms);
    co_return ordered_json(nullptr);
}

runtime::Task<Answer> run_sim_stop(AppState& state, const json&) {
    co_await commands::sim_stop(state);
    co_return ordered_json(nullptr);
}

runtime::Task<Answer> run_sim_read_values(AppState& state, const json&) {
    const auto values = co_await commands::sim_read_values(state);
    ordered_json out = ordered_json::array();
    for (double value : values) {
        // JSON has no NaN or infinity.
        out.push_back(std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr));
    }
    co_return out;
}

#undef QV_DECODE

// Matching costs one length test and at most three whole-name comparisons.
Handler find_handler(std::string_view name) {
    switch (name.size()) {
        case 7:
            if (name == "connect") {
                return run_connect;
            }
            break;
        case 8:
            if (name == "sim_stop") {
                return run_sim_stop;
            }
            break;
        case 9:
            if (name == "read_tags") {
                return run_read_tags;
            }
            if (name == "write_tag") {
                return run_write_tag;
            }
            if (name == "sim_start") {
                return run_sim_start;
            }
            break;
        case 10:
            if (name == "disconnect") {
                return run_disconnect;
            }
            break;
        case 11:
            if (name == "server_stop") {
                return run_server_stop;
            }
            break;
        case 12:
            if (name == "browse_nodes") {
                return run_browse_nodes;
            }
            if (name == "server_start") {
                return run_server_start;
            }
            break;
        case 15:
            if (name == "sim_read_values") {
                return run_sim_read_values;
            }
            break;
        case 17:
            if (name == "server_read_nodes") {
                return run_server_read_nodes;
            }
            if (name == "server_write_node") {
                return run_server_write_node;
            }
            break;
        default:
            break;
    }
    return nullptr;
}

runtime::Task<void> run_call(Handler handler, std::shared_ptr<AppState> state, json arguments,
                             Responder responder) {
    std::optional<Answer> answer;
    try {
        answer.emplace(co_await handler(*state, arguments));
    } catch (const std::exception& e) {
        // A broken invariant inside a body must still leave the page with an answer.
        answer.emplace(runtime::Err(std::string("Internal error: ") + e.what()));
    }
    if (answer->ok()) {
        responder.resolve(answer->value());
    } else {
        responder.reject(answer->error());
    }
}

}  // namespace

bool command_router(const std::shared_ptr<AppState>& state, Invoke& invoke) {
    const Handler handler = find_handler(invoke.command);
    if (handler == nullptr) {
        return false;
    }
    runtime::spawn(runtime::executor(),
                   run_call(handler, state, std::move(invoke.args), std::move(invoke.responder)));
    return true;
}

std::string command_not_found(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

}  // namespace quorvane
