#include "zq_opcua/types.hpp"

#include "zq_opcua/json_read.hpp"

namespace zq_opcua::types {

namespace {

using json_read::read_optional_string;
using json_read::read_string;
using json_read::read_u64;

std::string duplicate_field(std::string_view field) {
    return "duplicate field `" + std::string(field) + "`";
}

std::string missing_field(std::string_view field) {
    return "missing field `" + std::string(field) + "`";
}

std::string invalid_length(std::size_t present, std::string_view expected) {
    return "invalid length " + std::to_string(present) + ", expected " + std::string(expected);
}

std::string too_many_elements(std::size_t present) {
    return invalid_length(present, "fewer elements in array");
}

// Reads `value` into an empty slot; a slot already filled is a duplicate field. Returns the
// failure text, if any.
template <class T, class Reader>
std::optional<std::string> fill(std::optional<T>& slot, std::string_view field, const Json& value,
                                Reader read) {
    if (slot) {
        return duplicate_field(field);
    }
    auto result = read(value);
    if (!result) {
        return std::move(result).error();
    }
    slot = std::move(result).value();
    return std::nullopt;
}

ReadResult<Json> read_any(const Json& value) {
    return value;
}

// The member loop of every object reader. A nlohmann object keeps its members in ascending byte
// order of their keys, which is the order the readers must take them in.
template <class Record, class FillField>
std::optional<std::string> for_each_member(const Json& object, FillField fill_field) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const auto field = Record::field_index(it.key());
        if (!field) {
            continue;
        }
        if (auto failure = fill_field(*field, it.value())) {
            return failure;
        }
    }
    return std::nullopt;
}

template <class Record>
ReadResult<Record> from_object_or_array(const Json& value) {
    if (value.is_object()) {
        return Record::from_json_object(value);
    }
    if (value.is_array()) {
        return Record::from_json_array(value);
    }
    return runtime::Err(json_read::invalid_type(value, Record::expected_text()));
}

}  // namespace

// ---- OpcUaNode ----

std::optional<OpcUaNode::Field> OpcUaNode::field_index(std::string_view key) {
    if (key == "node_id") {
        return Field::node_id;
    }
    if (key == "name" || key == "browse_name") {
        return Field::name;
    }
    if (key == "data_type") {
        return Field::data_type;
    }
    return std::nullopt;
}

ReadResult<OpcUaNode> OpcUaNode::from_json_object(const Json& object) {
    std::optional<std::string> node_id, name, data_type;
    auto failure = for_each_member<OpcUaNode>(object, [&](Field field, const Json& value) {
        switch (field) {
            case Field::node_id:
                return fill(node_id, "node_id", value, read_string);
            case Field::name:
                return fill(name, "name", value, read_string);
            case Field::data_type:
                return fill(data_type, "data_type", value, read_string);
        }
        return std::optional<std::string>{};
    });
    if (failure) {
        return runtime::Err(std::move(*failure));
    }
    if (!node_id) {
        return runtime::Err(missing_field("node_id"));
    }
    if (!name) {
        return runtime::Err(missing_field("name"));
    }
    if (!data_type) {
        return runtime::Err(missing_field("data_type"));
    }
    return OpcUaNode{std::move(*node_id), std::move(*name), std::move(*data_type)};
}

ReadResult<OpcUaNode> OpcUaNode::from_json_array(const Json& array) {
    constexpr std::string_view kExpected = "struct OpcUaNode with 3 elements";
    OpcUaNode node;
    std::string* const targets[3] = {&node.node_id, &node.name, &node.data_type};
    for (std::size_t i = 0; i < 3; ++i) {
        if (i >= array.size()) {
            return runtime::Err(invalid_length(array.size(), kExpected));
        }
        auto text = read_string(array[i]);
        if (!text) {
            return runtime::Err(std::move(text).error());
        }
        *targets[i] = std::move(text).value();
    }
    if (array.size() > 3) {
        return runtime::Err(too_many_elements(array.size()));
    }
    return node;
}

ReadResult<OpcUaNode> OpcUaNode::from_json(const Json& value) {
    return from_object_or_array<OpcUaNode>(value);
}

ReadResult<std::vector<OpcUaNode>> OpcUaNode::list_from_json(const Json& value) {
    if (!value.is_array()) {
        return runtime::Err(json_read::invalid_type(value, json_read::kExpectSequence));
    }
    std::vector<OpcUaNode> nodes;
    nodes.reserve(value.size());
    for (const auto& element : value) {
        auto node = from_json(element);
        if (!node) {
            return runtime::Err(std::move(node).error());
        }
        nodes.push_back(std::move(node).value());
    }
    return nodes;
}

OrderedJson OpcUaNode::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["node_id"] = node_id;
    out["name"] = name;
    out["data_type"] = data_type;
    return out;
}

// ---- OpcUaValue ----

std::optional<OpcUaValue::Field> OpcUaValue::field_index(std::string_view key) {
    if (key == "node_id") {
        return Field::node_id;
    }
    if (key == "name") {
        return Field::name;
    }
    if (key == "value") {
        return Field::value;
    }
    if (key == "timestamp") {
        return Field::timestamp;
    }
    return std::nullopt;
}

ReadResult<OpcUaValue> OpcUaValue::from_json_object(const Json& object) {
    std::optional<std::string> node_id, name;
    std::optional<Json> value;
    std::optional<std::uint64_t> timestamp;
    auto failure = for_each_member<OpcUaValue>(object, [&](Field field, const Json& member) {
        switch (field) {
            case Field::node_id:
                return fill(node_id, "node_id", member, read_string);
            case Field::name:
                return fill(name, "name", member, read_string);
            case Field::value:
                return fill(value, "value", member, read_any);
            case Field::timestamp:
                return fill(timestamp, "timestamp", member, read_u64);
        }
        return std::optional<std::string>{};
    });
    if (failure) {
        return runtime::Err(std::move(*failure));
    }
    if (!node_id) {
        return runtime::Err(missing_field("node_id"));
    }
    if (!name) {
        return runtime::Err(missing_field("name"));
    }
    if (!value) {
        return runtime::Err(missing_field("value"));
    }
    if (!timestamp) {
        return runtime::Err(missing_field("timestamp"));
    }
    return OpcUaValue{std::move(*node_id), std::move(*name), std::move(*value), *timestamp};
}

ReadResult<OpcUaValue> OpcUaValue::from_json_array(const Json& array) {
    constexpr std::string_view kExpected = "struct OpcUaValue with 4 elements";
    OpcUaValue record;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i >= array.size()) {
            return runtime::Err(invalid_length(array.size(), kExpected));
        }
        const Json& element = array[i];
        if (i == 2) {
            record.value = element;
            continue;
        }
        if (i == 3) {
            auto timestamp = read_u64(element);
            if (!timestamp) {
                return runtime::Err(std::move(timestamp).error());
            }
            record.timestamp = *timestamp;
            continue;
        }
        auto text = read_string(element);
        if (!text) {
            return runtime::Err(std::move(text).error());
        }
        (i == 0 ? record.node_id : record.name) = std::move(text).value();
    }
    if (array.size() > 4) {
        return runtime::Err(too_many_elements(array.size()));
    }
    return record;
}

ReadResult<OpcUaValue> OpcUaValue::from_json(const Json& value) {
    return from_object_or_array<OpcUaValue>(value);
}

OrderedJson OpcUaValue::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["node_id"] = node_id;
    out["name"] = name;
    out["value"] = OrderedJson(value);
    out["timestamp"] = timestamp;
    return out;
}

// ---- OpcUaConfig ----

std::optional<OpcUaConfig::Field> OpcUaConfig::field_index(std::string_view key) {
    if (key == "endpoint_url") {
        return Field::endpoint_url;
    }
    if (key == "security_policy") {
        return Field::security_policy;
    }
    if (key == "security_mode") {
        return Field::security_mode;
    }
    if (key == "username") {
        return Field::username;
    }
    if (key == "password") {
        return Field::password;
    }
    if (key == "poll_interval_ms") {
        return Field::poll_interval_ms;
    }
    return std::nullopt;
}

ReadResult<OpcUaConfig> OpcUaConfig::from_json_object(const Json& object) {
    std::optional<std::string> endpoint_url, security_policy, security_mode;
    std::optional<std::optional<std::string>> username, password;
    std::optional<std::uint64_t> poll_interval_ms;
    auto failure = for_each_member<OpcUaConfig>(object, [&](Field field, const Json& value) {
        switch (field) {
            case Field::endpoint_url:
                return fill(endpoint_url, "endpoint_url", value, read_string);
            case Field::security_policy:
                return fill(security_policy, "security_policy", value, read_string);
            case Field::security_mode:
                return fill(security_mode, "security_mode", value, read_string);
            case Field::username:
                return fill(username, "username", value, read_optional_string);
            case Field::password:
                return fill(password, "password", value, read_optional_string);
            case Field::poll_interval_ms:
                return fill(poll_interval_ms, "poll_interval_ms", value, read_u64);
        }
        return std::optional<std::string>{};
    });
    if (failure) {
        return runtime::Err(std::move(*failure));
    }
    if (!endpoint_url) {
        return runtime::Err(missing_field("endpoint_url"));
    }
    OpcUaConfig config;
    config.endpoint_url = std::move(*endpoint_url);
    config.security_policy = std::move(security_policy).value_or("");
    config.security_mode = std::move(security_mode).value_or("");
    config.username = username ? std::move(*username) : std::nullopt;
    config.password = password ? std::move(*password) : std::nullopt;
    config.poll_interval_ms = poll_interval_ms.value_or(kDefaultPollIntervalMs);
    return config;
}

ReadResult<OpcUaConfig> OpcUaConfig::from_json_array(const Json& array) {
    constexpr std::size_t kFields = 6;
    if (array.empty()) {
        return runtime::Err(invalid_length(0, "struct OpcUaConfig with 6 elements"));
    }
    OpcUaConfig config;
    // Fields after the first keep their defaults when the array stops early.
    for (std::size_t i = 0; i < kFields && i < array.size(); ++i) {
        const Json& element = array[i];
        std::optional<std::string> failure;
        auto take_text = [&](std::string& target) {
            auto text = read_string(element);
            if (!text) {
                failure = std::move(text).error();
            } else {
                target = std::move(text).value();
            }
        };
        auto take_optional_text = [&](std::optional<std::string>& target) {
            auto text = read_optional_string(element);
            if (!text) {
                failure = std::move(text).error();
            } else {
                target = std::move(text).value();
            }
        };
        switch (static_cast<Field>(i)) {
            case Field::endpoint_url:
                take_text(config.endpoint_url);
                break;
            case Field::security_policy:
                take_text(config.security_policy);
                break;
            case Field::security_mode:
                take_text(config.security_mode);
                break;
            case Field::username:
                take_optional_text(config.username);
                break;
            case Field::password:
                take_optional_text(config.password);
                break;
            case Field::poll_interval_ms: {
                auto interval = read_u64(element);
                if (!interval) {
                    failure = std::move(interval).error();
                } else {
                    config.poll_interval_ms = *interval;
                }
                break;
            }
        }
        if (failure) {
            return runtime::Err(std::move(*failure));
        }
    }
    if (array.size() > kFields) {
        return runtime::Err(too_many_elements(array.size()));
    }
    return config;
}

ReadResult<OpcUaConfig> OpcUaConfig::from_json(const Json& value) {
    return from_object_or_array<OpcUaConfig>(value);
}

// ---- lists ----

OrderedJson to_json(const std::vector<OpcUaNode>& nodes) {
    OrderedJson out = OrderedJson::array();
    for (const auto& node : nodes) {
        out.push_back(node.to_json());
    }
    return out;
}

OrderedJson to_json(const std::vector<OpcUaValue>& values) {
    OrderedJson out = OrderedJson::array();
    for (const auto& value : values) {
        out.push_back(value.to_json());
    }
    return out;
}

}  // namespace zq_opcua::types
