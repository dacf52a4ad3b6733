/*
 * Hosts a built-in OPC UA server with a list of read-write variables and lets the back end read
 * and change them directly. Start builds the server, finds its node manager and namespace, fills
 * the address space and binds the listening socket before handing it to the server's run task; the
 * address space and handle are stored only after the bind succeeds, so is_running, read_all_nodes
 * and write_node see a server only once it can accept connections. Stop waits for the listener to
 * close and then clears both. Reads and writes go through the address space's read or write lock,
 * not the network.
 */
#include "zq_opcua/server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdio>

#include "uastack/node_ids.hpp"
#include "zq_opcua/own_clients.hpp"
#include "zq_opcua/pki_dir.hpp"

namespace zq_opcua::server {

namespace {

namespace ua = uastack;
namespace uas = uastack::server;

// Both the access level and the user access level allow reading and writing the current value.
constexpr std::uint8_t kReadWrite = uas::access::CurrentRead | uas::access::CurrentWrite;

struct TypedZero {
    ua::NodeId data_type;
    ua::Variant value;
};

// Gives the data-type id and initial value for a new variable; unknown names get the double type
// through variable_type.
TypedZero typed_zero(std::string_view data_type) {
    const data_types::DataType& type = variable_type(data_type);
    return {ua::NodeId::numeric(type.ns0_id), type.zero()};
}

// One endpoint without security that accepts anonymous users only, a key-store folder per port,
// and the localhost URL as the discovery URL.
uas::ServerSettings settings_for_port(std::uint16_t port, const std::string& url) {
    uas::ServerSettings settings;
    settings.application_name = std::string(kApplicationName);
    settings.application_uri = std::string(kApplicationUri);
    settings.product_uri = std::nullopt;
    settings.create_self_signed_cert = false;
    settings.pki_dir = pki_dir_for_port(port);
    settings.host_name = "localhost";
    settings.port = port;
    settings.trust_client_certs = true;
    settings.discovery_urls = {url};
    uas::EndpointSettings endpoint;
    endpoint.id = "none";
    endpoint.path = "/";
    endpoint.security_policy_uri = uas::kSecurityPolicyNone;
    endpoint.security_mode = ua::MessageSecurityMode::None;
    endpoint.user_token_policy_ids = {uas::kAnonymousPolicyId};
    settings.endpoints = {endpoint};
    settings.own_clients = own_clients();
    settings.node_managers = {
        {std::string(kNodeManagerName), std::string(kNamespaceUri)},
    };
    return settings;
}

}  // namespace

std::string pki_dir_for_port(std::uint16_t port) {
    return pki_dir::in_temp_folder("quorvane-server-" + std::to_string(port), "./pki-server");
}

void populate_nodes(const uas::SharedAddressSpace& address_space, std::uint16_t namespace_index,
                    const std::vector<ServerNodeDef>& nodes) {
    // The write lock is held for the whole loop, so readers see either none or all of the new
    // variables.
    auto space = address_space->write();
    const ua::NodeId objects_folder = ua::NodeId::numeric(ua::id::ObjectsFolder);
    const ua::NodeId organizes = ua::NodeId::numeric(ua::id::Organizes);
    for (const auto& def : nodes) {
        // Node ids are parsed leniently in the server's namespace, while the browse name is in
        // namespace 0 with the display name as the same text.
        const ua::NodeId node_id = parse_node_id(def.node_id, namespace_index);
        TypedZero zero = typed_zero(def.data_type);
        uas::Variable variable = uas::VariableBuilder(node_id, ua::QualifiedName(0, def.name),
                                                      ua::LocalizedText::from_text(def.name))
                                     .data_type(zero.data_type)
                                     .value(std::move(zero.value))
                                     .access_level(kReadWrite)
                                     .user_access_level(kReadWrite)
                                     .build();
        space->insert_variable(std::move(variable));
        // Each variable is linked from the Objects folder by Organizes, which is where the
        // client's browse looks for variables.
        space->insert_reference(objects_folder, organizes, node_id);
    }
}

bool OpcUaServer::is_running() const {
    // A handle that was cancelled counts as stopped even before stop clears it.
    return handle.has_value() && !handle->is_cancelled();
}

runtime::Task<runtime::Result<std::string, std::string>> OpcUaServer::start(
    std::uint16_t port, std::vector<ServerNodeDef> nodes) {
    using StartResult = runtime::Result<std::string, std::string>;
    if (is_running()) {
        co_return StartResult(runtime::Err("Server already running"));
    }
    const std::string url = "opc.tcp://localhost:" + std::to_string(port);

    auto settings = settings_for_port(port, url);
    // The server runs on the executor of the coroutine that started it.
    settings.reserved_executor = co_await boost::asio::this_coro::executor;
    auto built = uas::Server::build(std::move(settings));
    if (!built) {
        co_return StartResult(runtime::Err("Server build failed: " + built.error()));
    }
    uas::Server server = std::move(built->server);
    uas::ServerHandle server_handle = built->handle;

    auto node_manager = server_handle.simple_node_manager(std::string(kNodeManagerName));
    if (!node_manager) {
        co_return StartResult(runtime::Err("Failed to find SimpleNodeManager"));
    }
    uas::SharedAddressSpace space = node_manager->address_space();

    const auto index = server_handle.namespace_index(std::string(kNamespaceUri));
    if (!index) {
        co_return StartResult(runtime::Err("Failed to find namespace index"));
    }
    // The index is stored before the nodes are added because later reads and writes must parse
    // node ids into the same namespace.
    namespace_index = *index;
    populate_nodes(space, namespace_index, nodes);

    // Each step runs only while ec is still clear, so the first failure among open, option, bind
    // and listen is the one reported; reuse_address lets a start right after a stop bind the same
    // port again.
    boost::asio::ip::tcp::acceptor acceptor(runtime::executor());
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("0.0.0.0"),
                                                  port);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        co_return StartResult(runtime::Err("Bind failed: " + ec.message()));
    }

    address_space = std::move(space);
    handle = server_handle;

    // With port 0 the system picks a free port, and local_endpoint gives the real one for
    // final_url; if that query fails, the requested port is used.
    std::uint16_t bound_port = port;
    boost::system::error_code local_ec;
    const auto local = acceptor.local_endpoint(local_ec);
    if (!local_ec) {
        bound_port = local.port();
    }
    const std::string final_url = "opc.tcp://localhost:" + std::to_string(bound_port);
    std::fprintf(stderr, "[OPCUA-SERVER] Listening on 0.0.0.0:%u, endpoint URL: %s\n",
                 static_cast<unsigned>(bound_port), final_url.c_str());
    std::fprintf(stderr, "[OPCUA-SERVER] Host: localhost, NS index: %u\n",
                 static_cast<unsigned>(namespace_index));

    // run() takes the listener now, so a stop from here on waits for its close.
    runtime::spawn(runtime::executor(), server.run(std::move(acceptor)));
    co_return StartResult(final_url);
}

runtime::Task<runtime::Status> OpcUaServer::stop() {
    if (!handle) {
        co_return runtime::Err("Server not running");
    }
    // Back once the listener is closed: a start right after this binds the port again.
    co_await handle->stop();
    // Both are cleared only after the listener has closed, so is_running stays true until then.
    handle.reset();
    address_space.reset();
    co_return runtime::Status{};
}

// A node that is missing or is not a variable gives nullopt, so read_all_nodes leaves it out
// instead of listing a null value.
std::optional<types::OpcUaValue> read_one_node(const ServerNodeDef& def,
                                               const uas::AddressSpace& space,
                                               std::uint16_t namespace_index,
                                               std::uint64_t timestamp) {
    const ua::NodeId node_id = parse_node_id(def.node_id, namespace_index);
    const uas::Node* node = space.find(node_id);
    if (node == nullptr) {
        return std::nullopt;
    }
    const uas::Variable* variable = node->as_variable();
    if (variable == nullptr) {
        return std::nullopt;
    }
    types::OpcUaValue record;
    record.node_id = def.node_id;
    record.name = def.name;
    record.value = variant_to_json(variable->value().value);
    record.timestamp = timestamp;
    return record;
}

std::vector<types::OpcUaValue> OpcUaServer::read_all_nodes(
    const std::vector<ServerNodeDef>& nodes) const {
    std::vector<types::OpcUaValue> records;
    if (!address_space) {
        return records;
    }
    auto space = address_space->read();
    // One timestamp for the whole call, in milliseconds since 1601.
    const std::uint64_t timestamp = static_cast<std::uint64_t>(ua::DateTime::now().ticks) / 10000;
    records.reserve(nodes.size());
    for (const auto& def : nodes) {
        if (auto record = read_one_node(def, *space, namespace_index, timestamp)) {
            records.push_back(std::move(*record));
        }
    }
    return records;
}

runtime::Status OpcUaServer::write_node(std::string_view node_id, nlohmann::json value,
                                        std::string_view data_type) {
    // The value is consumed on every path.
    const nlohmann::json consumed = std::move(value);
    if (!address_space) {
        return runtime::Err("Server not initialized");
    }
    const ua::NodeId parsed = parse_node_id(node_id, namespace_index);
    // The value is converted before the write lock is taken, so a value that cannot be converted
    // fails without locking.
    auto converted = json_to_variant(consumed, data_type);
    if (!converted) {
        return runtime::Err(std::move(converted).error());
    }
    auto space = address_space->write();
    // The lookup and the update happen under the same write lock, so the node cannot disappear
    // between the check and the write.
    const uas::Node* node = space->find(parsed);
    if (node == nullptr) {
        return runtime::Err("Node not found: " + std::string(node_id));
    }
    if (node->as_variable() == nullptr) {
        return runtime::Err("Node is not a variable");
    }
    // The address space can still refuse the value, and its diagnostic becomes the error text.
    const ua::StatusCode status = space->set_variable_value(parsed, std::move(converted).value());
    if (status.is_bad()) {
        return runtime::Err("Write failed: " + status.diagnostic());
    }
    return {};
}

}  // namespace zq_opcua::server
