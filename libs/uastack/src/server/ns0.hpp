#pragma once

#include <cstdint>
#include <string>

#include "uastack/server/address_space.hpp"

namespace uastack::server {

// Facts about the server that namespace 0 shows in the Server object.
struct ServerDescription {
    std::string application_uri;
    std::string application_name;
    std::string product_uri;
    DateTime start_time;
    // The OperationLimits values.
    std::uint32_t max_nodes_per_read = 0;
    std::uint32_t max_nodes_per_write = 0;
    std::uint32_t max_nodes_per_browse = 0;
    std::uint32_t max_nodes_per_translate = 0;
    std::uint32_t max_nodes_per_register_nodes = 0;
    std::uint16_t max_browse_continuation_points = 0;
    std::uint32_t max_sessions = 0;
    std::uint32_t max_array_length = 0;
    std::uint32_t max_string_length = 0;
    std::uint32_t max_byte_string_length = 0;
};

// Fills `space` with the standard nodes of namespace 0 (folders, the type hierarchies and the
// Server object) and sets the Server object's values from `server`.
void load_namespace0(AddressSpace& space, const ServerDescription& server);

// Values computed when they are read (the clock, the namespace table); nullopt for any node
// whose value is stored.
std::optional<DataValue> dynamic_value(const AddressSpace& space, const NodeId& node_id,
                                       const ServerDescription& server);

}  // namespace uastack::server
