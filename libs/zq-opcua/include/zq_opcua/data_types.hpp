#pragma once

// The built-in OPC UA types that have a data-type name in the records ("Boolean" ... "DateTime"):
// one table with each type's name, its namespace-0 DataType id, its zero value and its
// conversions from and to JSON. The client and the built-in server both read it; each side
// decides which names it converts by their own rule and treats every other name as "Double".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"
#include "uastack/types.hpp"

namespace zq_opcua::data_types {

using Json = nlohmann::json;
using FromJson = runtime::Result<uastack::Variant, std::string> (*)(const Json& value);
using ToJson = Json (*)(const uastack::Variant& value);

struct DataType {
    std::string_view name;  // the data-type name, compared exactly
    uastack::BuiltinType type;
    std::uint32_t ns0_id;  // the DataType node in namespace 0
    uastack::Variant (*zero)();
    // Null for the types without a JSON conversion of their own; the client then converts
    // numbers to Double.
    FromJson from_json;
    // Null for the types without a JSON form; their values read as null.
    ToJson to_json;
    // The built-in server creates and writes variables of this type; it treats every other
    // name as "Double".
    bool server_variable;
};

// The thirteen types, in the order of their namespace-0 ids (1 to 13).
std::span<const DataType> all();

// The row named exactly `name`, or null.
const DataType* by_name(std::string_view name);
// The row whose namespace-0 DataType id is `data_type`, or null for any other node id.
const DataType* by_node_id(const uastack::NodeId& data_type);
// The row for "Double", the type every unknown name converts as.
const DataType& double_type();

// A Variant as JSON: Boolean, the integers, Float, Double and String have a JSON form; NaN and
// the infinities, arrays, empty and every other type give null. A Float is widened exactly
// (0.1f reads as 0.10000000149011612); integers keep their sign class, except that Int64 and
// UInt64 give their decimal text ("-9223372036854775808"), which the conversions from JSON
// read back: a JSON number is a 64-bit float to the page.
Json variant_to_json(const uastack::Variant& value);

}  // namespace zq_opcua::data_types
