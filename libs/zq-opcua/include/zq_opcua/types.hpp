#pragma once

// The records that cross between the page and the back end, with their JSON readers and
// writers. A record argument is read from a JSON object (by key, unknown keys skipped) or from
// a JSON array (by position, in field order); writers produce objects with members in field
// order.

#include <nlohmann/json.hpp>
#include <runtime/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq_opcua::types {

using Json = nlohmann::json;
// Keeps members in insertion order, so written records list their fields in field order.
using OrderedJson = nlohmann::ordered_json;

template <class T>
using ReadResult = runtime::Result<T, std::string>;

// One variable as listed by a browse, or a tag to read or write.
struct OpcUaNode {
    std::string node_id;
    std::string name;
    std::string data_type;

    enum class Field { node_id, name, data_type };

    static std::string_view expected_text() { return "struct OpcUaNode"; }
    // `browse_name` is accepted as another key for `name`.
    static std::optional<Field> field_index(std::string_view key);
    static ReadResult<OpcUaNode> from_json_object(const Json& object);
    static ReadResult<OpcUaNode> from_json_array(const Json& array);
    // An object or an array; any other value is of the wrong type.
    static ReadResult<OpcUaNode> from_json(const Json& value);
    static ReadResult<std::vector<OpcUaNode>> list_from_json(const Json& value);

    OrderedJson to_json() const;

    bool operator==(const OpcUaNode&) const = default;
};

// One value read from a variable.
struct OpcUaValue {
    std::string node_id;
    std::string name;
    Json value;
    std::uint64_t timestamp = 0;

    enum class Field { node_id, name, value, timestamp };

    static std::string_view expected_text() { return "struct OpcUaValue"; }
    static std::optional<Field> field_index(std::string_view key);
    static ReadResult<OpcUaValue> from_json_object(const Json& object);
    static ReadResult<OpcUaValue> from_json_array(const Json& array);
    static ReadResult<OpcUaValue> from_json(const Json& value);

    OrderedJson to_json() const;

    bool operator==(const OpcUaValue&) const = default;
};

// How to connect to a server, as the page sends it.
struct OpcUaConfig {
    static constexpr std::uint64_t kDefaultPollIntervalMs = 1000;

    std::string endpoint_url;
    std::string security_policy;
    std::string security_mode;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::uint64_t poll_interval_ms = kDefaultPollIntervalMs;

    enum class Field {
        endpoint_url,
        security_policy,
        security_mode,
        username,
        password,
        poll_interval_ms
    };

    static std::string_view expected_text() { return "struct OpcUaConfig"; }
    static std::optional<Field> field_index(std::string_view key);
    static ReadResult<OpcUaConfig> from_json_object(const Json& object);
    static ReadResult<OpcUaConfig> from_json_array(const Json& array);
    static ReadResult<OpcUaConfig> from_json(const Json& value);

    bool operator==(const OpcUaConfig&) const = default;
};

// JSON arrays of records, in list order.
OrderedJson to_json(const std::vector<OpcUaNode>& nodes);
OrderedJson to_json(const std::vector<OpcUaValue>& values);

}  // namespace zq_opcua::types
