#pragma once

// Device profiles as the page sends them: a device's identifying texts and its registers, each
// register one process variable with the parameters of its simulated waveform. Each record is
// read from a JSON object (by key, unknown keys skipped) or a JSON array (by position).

#include <nlohmann/json.hpp>
#include <runtime/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq_opcua::simulator {

using Json = nlohmann::json;

template <class T>
using ReadResult = runtime::Result<T, std::string>;

struct SimRegisterDef {
    std::string node_id;    // key "nodeId"
    std::string name;       // key "name"
    std::string data_type;  // key "dataType"
    double base = 0.0;
    double variance = 0.0;
    double noise = 0.0;
    double period = 0.0;  // milliseconds
    std::optional<double> min;
    std::optional<double> max;
    bool is_bool = false;  // key "isBool"

    enum class Field { node_id, name, data_type, base, variance, noise, period, min, max, is_bool };
    static constexpr std::size_t kFieldCount = 10;

    static std::string_view expected_text() { return "struct SimRegisterDef"; }
    // The field a key names; none for a key to skip.
    static std::optional<Field> field_index(std::string_view key);
    static ReadResult<SimRegisterDef> from_json_object(const Json& object);
    static ReadResult<SimRegisterDef> from_json_array(const Json& array);
    // An object or an array; any other value is of the wrong type.
    static ReadResult<SimRegisterDef> from_json(const Json& value);
    static ReadResult<std::vector<SimRegisterDef>> list_from_json(const Json& value);

    bool operator==(const SimRegisterDef&) const = default;
};

struct SimDeviceProfile {
    std::string id;
    std::string name;
    std::string description;
    std::vector<SimRegisterDef> registers;

    enum class Field { id, name, description, registers };
    static constexpr std::size_t kFieldCount = 4;

    static std::string_view expected_text() { return "struct SimDeviceProfile"; }
    static std::optional<Field> field_index(std::string_view key);
    static ReadResult<SimDeviceProfile> from_json_object(const Json& object);
    static ReadResult<SimDeviceProfile> from_json_array(const Json& array);
    static ReadResult<SimDeviceProfile> from_json(const Json& value);

    bool operator==(const SimDeviceProfile&) const = default;
};

}  // namespace zq_opcua::simulator
