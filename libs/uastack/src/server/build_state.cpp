// A server's state from its settings: the checks, namespace 0 and the node managers. Needs no
// network or runtime, so the fuzz target builds its server the same way.

#include <algorithm>
#include <limits>
#include <set>

#include "server_state.hpp"

namespace uastack::server {

namespace {

// The name the manager of namespace 0 is given below; check_settings refuses it for any configured
// manager, so every manager's name, the core one included, is unique.
constexpr const char* kCoreNodeManagerName = "core";

// Returns an error naming the first problem in the order checked (identity, certificate, endpoints
// in their order, node managers, users, limits), or an empty Status when the settings can be
// served.
runtime::Status check_settings(const ServerSettings& settings) {
    if (settings.application_uri.empty()) {
        return runtime::Err("the application URI is empty");
    }
    if (settings.application_name.empty()) {
        return runtime::Err("the application name is empty");
    }
    if (settings.host_name.empty()) {
        return runtime::Err("the host name is empty");
    }
    if (settings.create_self_signed_cert) {
        return runtime::Err(
            "creating a self-signed certificate is not supported: only security policy None is "
            "available");
    }
    if (settings.endpoints.empty()) {
        return runtime::Err("no endpoints are configured");
    }
    std::set<std::string> ids;
    for (const auto& endpoint : settings.endpoints) {
        std::string label = "endpoint \"" + endpoint.id + "\": ";
        if (endpoint.id.empty()) {
            return runtime::Err("an endpoint has an empty id");
        }
        // insert's second is false for a repeat, so ids "a", "b", "a" fail at the third with
        // "endpoint "a": the id is used twice".
        if (!ids.insert(endpoint.id).second) {
            return runtime::Err(label + "the id is used twice");
        }
        if (endpoint.security_policy_uri != kSecurityPolicyNone) {
            return runtime::Err(label + "security policy " + endpoint.security_policy_uri +
                                " is not supported (only " + kSecurityPolicyNone + ")");
        }
        if (endpoint.security_mode != MessageSecurityMode::None) {
            return runtime::Err(label + "security mode " + to_string(endpoint.security_mode) +
                                " is not supported (only None)");
        }
        if (endpoint.user_token_policy_ids.empty()) {
            return runtime::Err(label + "no user-token policy");
        }
        for (const auto& policy : endpoint.user_token_policy_ids) {
            // Only the anonymous and user-name policy ids pass; an endpoint listing both is
            // accepted, and one unknown id refuses the whole endpoint.
            if (policy != kAnonymousPolicyId && policy != kUserNamePolicyId) {
                return runtime::Err(label + "unknown user-token policy \"" + policy + "\"");
            }
        }
    }
    std::set<std::string> names;
    for (const auto& manager : settings.node_managers) {
        if (manager.name.empty() || manager.namespace_uri.empty()) {
            return runtime::Err("a node manager needs a name and a namespace URI");
        }
        // A configured manager called "core" is reported as used twice even if it is the only one,
        // because the core manager always holds that name.
        if (manager.name == kCoreNodeManagerName || !names.insert(manager.name).second) {
            return runtime::Err("node manager name \"" + manager.name + "\" is used twice");
        }
    }
    for (const auto& user : settings.users) {
        if (user.user_name.empty()) {
            return runtime::Err("a user has an empty user name");
        }
    }
    const auto& limits = settings.limits;
    // Each count must allow at least one item, the receive buffer must hold at least 8192 bytes
    // and a message must fit no less than one buffer: a 16384-byte buffer with an 8192-byte
    // maximum message is refused.
    if (limits.max_connections == 0 || limits.max_sessions == 0 ||
        limits.sessions_kept_per_channel == 0 || limits.max_nodes_per_read == 0 ||
        limits.max_nodes_per_write == 0 || limits.max_nodes_per_browse == 0 ||
        limits.max_nodes_per_translate == 0 || limits.max_nodes_per_register_nodes == 0 ||
        limits.max_relative_path_elements == 0 || limits.receive_buffer_size < 8192 ||
        limits.max_message_size < limits.receive_buffer_size) {
        return runtime::Err("the limits leave no room to serve a client");
    }
    return {};
}

}  // namespace

NodeManager::NodeManager(std::string name, std::string namespace_uri, std::uint16_t namespace_index,
                         SharedAddressSpace address_space)
    : name_(std::move(name)),
      namespace_uri_(std::move(namespace_uri)),
      namespace_index_(namespace_index),
      address_space_(std::move(address_space)) {}

namespace detail {

runtime::Result<std::shared_ptr<ServerState>, std::string> build_state(ServerSettings settings) {
    // Nothing is built until the settings pass, so a refused configuration creates no address
    // space or managers.
    if (auto checked = check_settings(settings); !checked) {
        return runtime::Err(checked.error());
    }

    AddressSpace space;
    // The server's own namespace comes right after the standard one; a node manager for the
    // same URI shares it.
    space.namespaces().add(settings.application_uri);
    // Filled in the order of settings.node_managers, so entry i is the namespace index of manager
    // i and is paired with it where the managers are created.
    std::vector<std::uint16_t> manager_indexes;
    for (const auto& manager : settings.node_managers) {
        manager_indexes.push_back(space.namespaces().add(manager.namespace_uri));
    }

    ServerDescription description;
    description.application_uri = settings.application_uri;
    description.application_name = settings.application_name;
    // Without a product URI the application URI stands in for it.
    description.product_uri = settings.product_uri.value_or(settings.application_uri);
    description.start_time = DateTime::now();
    // Published as 32-bit values: a larger limit shows as the largest one.
    auto published = [](std::size_t limit) {
        // Clamped before the cast so a limit of 5,000,000,000 shows as 4,294,967,295 rather than
        // wrapping to a small number.
        return static_cast<std::uint32_t>(
            std::min<std::size_t>(limit, std::numeric_limits<std::uint32_t>::max()));
    };
    description.max_nodes_per_read = published(settings.limits.max_nodes_per_read);
    description.max_nodes_per_write = published(settings.limits.max_nodes_per_write);
    description.max_nodes_per_browse = published(settings.limits.max_nodes_per_browse);
    description.max_nodes_per_translate = published(settings.limits.max_nodes_per_translate);
    description.max_nodes_per_register_nodes =
        published(settings.limits.max_nodes_per_register_nodes);
    description.max_browse_continuation_points =
        static_cast<std::uint16_t>(settings.limits.max_browse_continuation_points);
    description.max_sessions = static_cast<std::uint32_t>(settings.limits.max_sessions);
    // The published string and array bounds are those of a default DecodeLimits, the same defaults
    // the decoder starts from.
    description.max_array_length = static_cast<std::uint32_t>(DecodeLimits{}.max_array_length);
    description.max_string_length = static_cast<std::uint32_t>(DecodeLimits{}.max_string_length);
    description.max_byte_string_length =
        static_cast<std::uint32_t>(DecodeLimits{}.max_byte_string_length);
    // Every description field is set before this call, which is given the description along with
    // the space.
    load_namespace0(space, description);

    // The space is moved into one locked wrapper that the state and every node manager hold, so
    // they all read and change the same nodes under one lock; `space` is not used after this.
    auto shared = std::make_shared<LockedAddressSpace>(std::move(space));
    auto state = std::make_shared<ServerState>(settings, shared, description);
    state->core_node_manager =
        std::make_shared<CoreNodeManager>(kCoreNodeManagerName, kStandardNamespaceUri, 0, shared);
    // Managers are created in configured order with manager_indexes[i], so two managers with the
    // same URI share its namespace index.
    for (std::size_t i = 0; i < settings.node_managers.size(); ++i) {
        state->simple_node_managers.push_back(std::make_shared<SimpleNodeManager>(
            settings.node_managers[i].name, settings.node_managers[i].namespace_uri,
            manager_indexes[i], shared));
    }
    return state;
}

}  // namespace detail

}  // namespace uastack::server
