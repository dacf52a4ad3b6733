/*
 * Streams OpcUaNode and OpcUaValue as braced field lists, so gtest shows readable records in
 * failing expectations.
 */
#pragma once

#include <zq_opcua/types.hpp>

#include <ostream>

namespace zq_opcua::types {

// Readable records in test failure messages.
inline void PrintTo(const OpcUaNode& node, std::ostream* out) {
    *out << "{" << node.node_id << ", \"" << node.name << "\", " << node.data_type << "}";
}

// Dumps the JSON value, so a null prints as null and a string with its quotes.
inline void PrintTo(const OpcUaValue& value, std::ostream* out) {
    *out << "{" << value.node_id << ", \"" << value.name << "\", " << value.value.dump() << ", "
         << value.timestamp << "}";
}

}  // namespace zq_opcua::types
