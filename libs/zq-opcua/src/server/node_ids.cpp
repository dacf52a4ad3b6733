#include <charconv>

#include "zq_opcua/server.hpp"

namespace zq_opcua::server {

namespace {

// An unsigned 32-bit decimal with one optional leading '+' and digits only.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

uastack::NodeId parse_node_id(std::string_view text, std::uint16_t namespace_index) {
    const auto whole = [&] { return uastack::NodeId::string(namespace_index, std::string(text)); };
    if (text.size() < 3 || !text.starts_with("ns=")) {
        return whole();
    }
    const auto separator = text.find(';', 3);
    if (separator == std::string_view::npos) {
        return whole();
    }
    const std::string_view rest = text.substr(separator + 1);
    if (rest.size() < 2) {
        return whole();
    }
    if (rest.starts_with("s=")) {
        return uastack::NodeId::string(namespace_index, std::string(rest.substr(2)));
    }
    if (rest.starts_with("i=")) {
        if (const auto number = parse_u32(rest.substr(2))) {
            return uastack::NodeId::numeric(namespace_index, *number);
        }
    }
    return whole();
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
    return "Double";
}

}  // namespace zq_opcua::server
