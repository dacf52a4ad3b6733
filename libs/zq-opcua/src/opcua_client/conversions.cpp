/*
 * Converts between the page's texts and JSON values and the stack's node ids and variants for the
 * client connector. Node ids are parsed strictly, values to write are converted by the data type
 * named on the tag, and a browsed data-type id is turned back into a type name.
 */
#include "zq_opcua/opcua_client.hpp"

#include <cstdint>
#include <limits>

#include "zq_opcua/data_types.hpp"
#include "zq_opcua/node_id_text.hpp"

namespace zq_opcua::opcua_client {

using runtime::Err;

// Strict: the namespace must read as a number and a numeric identifier must read; a leading
// letter s or i names the identifier's kind with or without its '='.
runtime::Result<uastack::NodeId, std::string> parse_node_id(std::string_view text) {
    // When split cannot take the text apart, its message is passed on unchanged.
    auto parts = node_id_text::split(text);
    if (!parts) {
        return Err(std::move(parts).error());
    }
    // The namespace is capped at 65535, so the cast below never narrows; a namespace of 70000
    // fails here.
    auto ns = node_id_text::read_unsigned(parts->namespace_text,
                                          std::numeric_limits<std::uint16_t>::max());
    if (!ns) {
        return Err(std::move(ns).error());
    }
    const auto namespace_index = static_cast<std::uint16_t>(*ns);
    switch (parts->kind) {
        case 's':
            return uastack::NodeId::string(namespace_index, std::string(parts->body));
        case 'i': {
            // A numeric identifier above 4294967295 or one that is not a number fails, rather than
            // falling back to a string id.
            auto number =
                node_id_text::read_unsigned(parts->body, std::numeric_limits<std::uint32_t>::max());
            if (!number) {
                return Err(std::move(number).error());
            }
            return uastack::NodeId::numeric(namespace_index, static_cast<std::uint32_t>(*number));
        }
        default:
            // Other kinds keep the identifier text as a string id instead of failing.
            return uastack::NodeId::string(namespace_index, std::string(parts->identifier));
    }
}

runtime::Result<uastack::Variant, std::string> json_to_variant(const Json& value,
                                                               std::string_view data_type) {
    // An unknown type name, or a type without a JSON reader, falls back to the double type, so a
    // write with an unrecognised data type still tries to send a number.
    const data_types::DataType* type = data_types::by_name(data_type);
    if (type == nullptr || type->from_json == nullptr) {
        type = &data_types::double_type();
    }
    return type->from_json(value);
}

std::string data_type_from_node_id(const uastack::NodeId& data_type) {
    // An id that matches no known type gives "Unknown", the same text that browse keeps when the
    // data type cannot be read.
    const data_types::DataType* type = data_types::by_node_id(data_type);
    return type ? std::string(type->name) : "Unknown";
}

}  // namespace zq_opcua::opcua_client
