#include <limits>

#include "zq_opcua/data_types.hpp"
#include "zq_opcua/node_id_text.hpp"
#include "zq_opcua/server.hpp"

namespace zq_opcua::server {

// Lenient: the number after "ns=" is never read, only "s=" and a readable "i=" name the
// identifier's kind, and every other text is a string identifier as a whole.
uastack::NodeId parse_node_id(std::string_view text, std::uint16_t namespace_index) {
    const auto parts = node_id_text::split(text);
    if (parts && parts->kind_has_equals) {
        if (parts->kind == 's') {
            return uastack::NodeId::string(namespace_index, std::string(parts->body));
        }
        const auto number =
            node_id_text::read_unsigned(parts->body, std::numeric_limits<std::uint32_t>::max());
        if (number) {
            return uastack::NodeId::numeric(namespace_index, static_cast<std::uint32_t>(*number));
        }
    }
    return uastack::NodeId::string(namespace_index, std::string(text));
}

std::vector<ServerNodeDef> ServerNodeDef::default_nodes() {
    std::vector<ServerNodeDef> nodes;
    nodes.reserve(DEFAULT_NODES.size());
    for (const auto& row : DEFAULT_NODES) {
        nodes.push_back(
            {std::string(row.node_id), std::string(row.name), std::string(row.data_type)});
    }
    return nodes;
}

std::string_view default_data_type(std::string_view node_id) {
    for (const auto& row : DEFAULT_NODES) {
        if (row.node_id == node_id) {
            return row.data_type;
        }
    }
    return data_types::double_type().name;
}

}  // namespace zq_opcua::server
