#pragma once

// The built-in OPC UA server of server mode: sixteen process variables directly below the
// Objects folder, served on a TCP port, and read and written by the application straight through
// the server's address space.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/executor.hpp"
#include "runtime/result.hpp"
#include "uastack/server/address_space.hpp"
#include "uastack/server/server.hpp"
#include "uastack/types.hpp"
#include "zq_opcua/data_types.hpp"
#include "zq_opcua/types.hpp"

namespace zq_opcua::server {

// One default server variable.
struct ServerNodeDef {
    std::string node_id;    // node-id text, e.g. "ns=2;s=Reactor.Temperature"
    std::string name;       // browse name and display name
    std::string data_type;  // data-type name, e.g. "Double"

    // Owned copies of the rows of DEFAULT_NODES, in table order.
    static std::vector<ServerNodeDef> default_nodes();

    bool operator==(const ServerNodeDef&) const = default;
};

struct DefaultNode {
    std::string_view node_id;
    std::string_view name;
    std::string_view data_type;
};

// The sixteen variables of the built-in server, in the one order used everywhere.
inline constexpr std::array<DefaultNode, 16> DEFAULT_NODES = {{
    {"ns=2;s=Reactor.Temperature", "Temperature", "Double"},
    {"ns=2;s=Reactor.Pressure", "Pressure", "Double"},
    {"ns=2;s=Reactor.Level", "Level", "Double"},
    {"ns=2;s=Reactor.AgitatorSpeed", "AgitatorSpeed", "Double"},
    {"ns=2;s=FeedFlow_Rate", "FeedFlow", "Double"},
    {"ns=2;s=ProductFlow_Rate", "ProductFlow", "Double"},
    {"ns=2;s=pH_Value", "pH", "Double"},
    {"ns=2;s=Reactor.Status.Running", "Running", "Boolean"},
    {"ns=2;s=Boiler.SteamPressure", "SteamPressure", "Double"},
    {"ns=2;s=Boiler.WaterLevel", "WaterLevel", "Double"},
    {"ns=2;s=Boiler.FuelFlow", "FuelFlow", "Double"},
    {"ns=2;s=Boiler.FeedWaterTemp", "FeedWaterTemp", "Double"},
    {"ns=2;s=Boiler.FlueGasTemp", "FlueGasTemp", "Double"},
    {"ns=2;s=Boiler.BurnerActive", "BurnerActive", "Boolean"},
    {"ns=2;s=Boiler.Efficiency", "Efficiency", "Double"},
    {"ns=2;s=Boiler.SafetyValve", "SafetyValve", "Boolean"},
}};

// The data type of the DEFAULT_NODES row whose node id equals `node_id` exactly; "Double" when
// none does.
std::string_view default_data_type(std::string_view node_id);

inline constexpr std::string_view kApplicationName = "Quorvane";
inline constexpr std::string_view kApplicationUri = "urn:quorvane";
inline constexpr std::string_view kNamespaceUri = "urn:quorvane";
inline constexpr std::string_view kNodeManagerName = "quorvane";

// Lenient node-id text parser: "ns=<anything>;s=<id>" and "ns=<anything>;i=<u32>" give that
// identifier, every other text is a string identifier as a whole. The namespace is always
// `namespace_index`; the number after "ns=" is never read.
uastack::NodeId parse_node_id(std::string_view text, std::uint16_t namespace_index);

// Creates one variable per definition below the Objects folder, holding the address space's
// write lock for the whole list.
void populate_nodes(const uastack::server::SharedAddressSpace& address_space,
                    std::uint16_t namespace_index, const std::vector<ServerNodeDef>& nodes);

// The certificate folder of a server on `port`: "<temp>/quorvane-server-<port>", or
// "./pki-server" when that path is not valid UTF-8.
std::string pki_dir_for_port(std::uint16_t port);

// A variable's value as JSON: numbers, booleans and text; null for everything else.
nlohmann::json variant_to_json(const std::optional<uastack::Variant>& value);

// The type of the server's variables for a data-type name, compared exactly: "Boolean", "Int32",
// "UInt32", "Float", "Double" and "String" are their own; every other name is "Double".
const data_types::DataType& variable_type(std::string_view data_type);

// A JSON value as the OPC UA value of variable_type(data_type).
runtime::Result<uastack::Variant, std::string> json_to_variant(const nlohmann::json& value,
                                                               std::string_view data_type);

// The record for one definition, or nothing when its node is missing or not a Variable.
std::optional<types::OpcUaValue> read_one_node(const ServerNodeDef& def,
                                               const uastack::server::AddressSpace& space,
                                               std::uint16_t namespace_index,
                                               std::uint64_t timestamp);

class OpcUaServer {
  public:
    // Not started; namespace index 2 until a start looks it up ("new").
    OpcUaServer() = default;
    static OpcUaServer create() { return OpcUaServer(); }

    // Builds the server, creates `nodes`, binds 0.0.0.0:`port` and spawns the server task.
    // Yields the endpoint URL "opc.tcp://localhost:<bound port>". Outside peers' connections are
    // kept off the thread this is called on (the application's commands run there); the in-app
    // client's connection runs on that client's thread.
    runtime::Task<runtime::Result<std::string, std::string>> start(
        std::uint16_t port, std::vector<ServerNodeDef> nodes);
    // Cancels the server task and finishes once its listener is closed, so the port is free;
    // does not wait for the rest of the task (its connections closing).
    runtime::Task<runtime::Status> stop();
    bool is_running() const;

    // The current values of the defined variables; empty when not started. Blocks on the
    // address space's read lock.
    std::vector<types::OpcUaValue> read_all_nodes(const std::vector<ServerNodeDef>& nodes) const;

    // Converts `value` by `data_type` and sets it as the variable's value. Blocks on the address
    // space's write lock.
    runtime::Status write_node(std::string_view node_id, nlohmann::json value,
                               std::string_view data_type);

    std::optional<uastack::server::ServerHandle> handle;
    uastack::server::SharedAddressSpace address_space;  // null when not started
    std::uint16_t namespace_index = 2;
};

}  // namespace zq_opcua::server
