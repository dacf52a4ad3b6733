#include <cmath>
#include <limits>

#include "zq_opcua/server.hpp"
#include "zq_opcua/values.hpp"

namespace zq_opcua::server {

namespace {

using nlohmann::json;

// Any JSON number as the nearest 64-bit float.
std::optional<double> as_f64(const json& value) {
    if (value.is_number_float()) {
        return value.get<double>();
    }
    if (value.is_number_unsigned()) {
        return static_cast<double>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<double>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

}  // namespace

json variant_to_json(const std::optional<uastack::Variant>& value) {
    return value ? values::variant_to_json(*value) : json(nullptr);
}

runtime::Result<uastack::Variant, std::string> json_to_variant(const json& value,
                                                               std::string_view data_type) {
    if (data_type == "Boolean") {
        if (!value.is_boolean()) {
            return runtime::Err("expected bool");
        }
        return uastack::Variant(value.get<bool>());
    }
    if (data_type == "Int32") {
        // Integers in the signed 64-bit range; the low 32 bits are kept.
        std::uint64_t bits = 0;
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() <=
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            bits = value.get<std::uint64_t>();
        } else if (value.is_number_integer() && !value.is_number_unsigned()) {
            bits = static_cast<std::uint64_t>(value.get<std::int64_t>());
        } else {
            return runtime::Err("expected integer");
        }
        return uastack::Variant(static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)));
    }
    if (data_type == "UInt32") {
        std::uint64_t number = 0;
        if (value.is_number_unsigned()) {
            number = value.get<std::uint64_t>();
        } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
            number = static_cast<std::uint64_t>(value.get<std::int64_t>());
        } else {
            return runtime::Err("expected unsigned integer");
        }
        return uastack::Variant(static_cast<std::uint32_t>(number));
    }
    if (data_type == "String") {
        if (!value.is_string()) {
            return runtime::Err("expected string");
        }
        return uastack::Variant(value.get<std::string>());
    }
    const auto number = as_f64(value);
    if (!number) {
        return runtime::Err("expected number");
    }
    if (data_type == "Float") {
        return uastack::Variant(values::nearest_f32(*number));
    }
    return uastack::Variant(*number);
}

}  // namespace zq_opcua::server
