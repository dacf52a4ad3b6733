/*
 * Reads OpcUaNode, OpcUaValue and OpcUaConfig records from JSON through field tables handed to
 * json_read, and writes nodes and values back out as JSON objects. Each table lists a record's
 * fields in order, with the key, reader and presence rule for each. The from_json_* methods
 * forward to read_object, read_array or read_object_or_array with that table, and the list writers
 * wrap one object per record in an array.
 */
#include "zq_opcua/types.hpp"

#include "zq_opcua/json_record.hpp"

#include <array>

namespace zq_opcua::types {

namespace {

using json_read::field;
using json_read::Presence;
using json_read::read_optional_string;
using json_read::read_string;
using json_read::read_u64;
using json_read::RecordField;

// Takes any JSON as it stands, null included, so a value field never fails to read.
ReadResult<Json> read_any(const Json& value) {
    return value;
}

constexpr std::array<RecordField<OpcUaNode>, 3> kNodeFields = {
    field<&OpcUaNode::node_id, read_string>("node_id"),
    field<&OpcUaNode::name, read_string>("name", Presence::required, "browse_name"),
    field<&OpcUaNode::data_type, read_string>("data_type"),
};

// value accepts any JSON, while timestamp must be a non-negative integer that fits in 64 bits.
constexpr std::array<RecordField<OpcUaValue>, 4> kValueFields = {
    field<&OpcUaValue::node_id, read_string>("node_id"),
    field<&OpcUaValue::name, read_string>("name"),
    field<&OpcUaValue::value, read_any>("value"),
    field<&OpcUaValue::timestamp, read_u64>("timestamp"),
};

// Only the URL is required; an array may stop after any field.
constexpr std::array<RecordField<OpcUaConfig>, 6> kConfigFields = {
    field<&OpcUaConfig::endpoint_url, read_string>("endpoint_url"),
    field<&OpcUaConfig::security_policy, read_string>("security_policy", Presence::optional),
    field<&OpcUaConfig::security_mode, read_string>("security_mode", Presence::optional),
    field<&OpcUaConfig::username, read_optional_string>("username", Presence::optional),
    field<&OpcUaConfig::password, read_optional_string>("password", Presence::optional),
    field<&OpcUaConfig::poll_interval_ms, read_u64>("poll_interval_ms", Presence::optional),
};

}  // namespace

// ---- OpcUaNode ----

std::optional<OpcUaNode::Field> OpcUaNode::field_index(std::string_view key) {
    // Looks the key up in the node table; an unknown key gives no Field.
    return json_read::field_index<Field>(kNodeFields, key);
}

ReadResult<OpcUaNode> OpcUaNode::from_json_object(const Json& object) {
    return json_read::read_object(object, kNodeFields);
}

ReadResult<OpcUaNode> OpcUaNode::from_json_array(const Json& array) {
    return json_read::read_array(array, kNodeFields);
}

ReadResult<OpcUaNode> OpcUaNode::from_json(const Json& value) {
    return json_read::read_object_or_array<OpcUaNode>(value);
}

ReadResult<std::vector<OpcUaNode>> OpcUaNode::list_from_json(const Json& value) {
    return json_read::read_list<OpcUaNode>(value);
}

// Sets the keys in the same order and under the same names that kNodeFields reads them.
OrderedJson OpcUaNode::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["node_id"] = node_id;
    out["name"] = name;
    out["data_type"] = data_type;
    return out;
}

// ---- OpcUaValue ----

std::optional<OpcUaValue::Field> OpcUaValue::field_index(std::string_view key) {
    return json_read::field_index<Field>(kValueFields, key);
}

ReadResult<OpcUaValue> OpcUaValue::from_json_object(const Json& object) {
    return json_read::read_object(object, kValueFields);
}

ReadResult<OpcUaValue> OpcUaValue::from_json_array(const Json& array) {
    return json_read::read_array(array, kValueFields);
}

ReadResult<OpcUaValue> OpcUaValue::from_json(const Json& value) {
    return json_read::read_object_or_array<OpcUaValue>(value);
}

OrderedJson OpcUaValue::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["node_id"] = node_id;
    out["name"] = name;
    // Converts the stored Json value to OrderedJson so it can sit inside the ordered object.
    out["value"] = OrderedJson(value);
    out["timestamp"] = timestamp;
    return out;
}

// ---- OpcUaConfig ----

std::optional<OpcUaConfig::Field> OpcUaConfig::field_index(std::string_view key) {
    return json_read::field_index<Field>(kConfigFields, key);
}

ReadResult<OpcUaConfig> OpcUaConfig::from_json_object(const Json& object) {
    return json_read::read_object(object, kConfigFields);
}

ReadResult<OpcUaConfig> OpcUaConfig::from_json_array(const Json& array) {
    return json_read::read_array(array, kConfigFields);
}

ReadResult<OpcUaConfig> OpcUaConfig::from_json(const Json& value) {
    return json_read::read_object_or_array<OpcUaConfig>(value);
}

// ---- lists ----

OrderedJson to_json(const std::vector<OpcUaNode>& nodes) {
    // Writes one object per node in list order; an empty list gives [].
    OrderedJson out = OrderedJson::array();
    for (const auto& node : nodes) {
        out.push_back(node.to_json());
    }
    return out;
}

// Writes one object per value in list order; an empty list gives [].
OrderedJson to_json(const std::vector<OpcUaValue>& values) {
    OrderedJson out = OrderedJson::array();
    for (const auto& value : values) {
        out.push_back(value.to_json());
    }
    return out;
}

}  // namespace zq_opcua::types
