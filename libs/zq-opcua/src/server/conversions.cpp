#include <cmath>
#include <limits>

#include "zq_opcua/server.hpp"

namespace zq_opcua::server {

namespace {

using nlohmann::json;

json finite_or_null(double number) {
    if (!std::isfinite(number)) {
        return nullptr;
    }
    return number;
}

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

// Round to nearest 32-bit float; beyond the largest float's rounding range the result is an
// infinity, as IEEE rounding gives (a plain cast would be undefined there).
float nearest_f32(double number) {
    constexpr double kLargest = std::numeric_limits<float>::max();
    // Halfway between the largest float and the next power of two: rounds up to infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    if (std::isnan(number) || std::fabs(number) <= kLargest) {
        return static_cast<float>(number);
    }
    if (std::fabs(number) >= kOverflow) {
        constexpr float kInfinity = std::numeric_limits<float>::infinity();
        return number > 0 ? kInfinity : -kInfinity;
    }
    return static_cast<float>(std::copysign(kLargest, number));
}

}  // namespace

json variant_to_json(const std::optional<uastack::Variant>& value) {
    if (!value || value->is_empty() || value->is_array()) {
        return nullptr;
    }
    using uastack::BuiltinType;
    const auto& v = *value;
    switch (v.type()) {
        case BuiltinType::Boolean:
            return *v.get_if<bool>();
        case BuiltinType::SByte:
            return static_cast<std::int64_t>(*v.get_if<std::int8_t>());
        case BuiltinType::Int16:
            return static_cast<std::int64_t>(*v.get_if<std::int16_t>());
        case BuiltinType::Int32:
            return static_cast<std::int64_t>(*v.get_if<std::int32_t>());
        case BuiltinType::Int64:
            return *v.get_if<std::int64_t>();
        case BuiltinType::Byte:
            return static_cast<std::uint64_t>(*v.get_if<std::uint8_t>());
        case BuiltinType::UInt16:
            return static_cast<std::uint64_t>(*v.get_if<std::uint16_t>());
        case BuiltinType::UInt32:
            return static_cast<std::uint64_t>(*v.get_if<std::uint32_t>());
        case BuiltinType::UInt64:
            return *v.get_if<std::uint64_t>();
        case BuiltinType::Float:
            return finite_or_null(static_cast<double>(*v.get_if<float>()));
        case BuiltinType::Double:
            return finite_or_null(*v.get_if<double>());
        case BuiltinType::String:
            return v.get_if<uastack::UaString>()->str();
        default:
            return nullptr;
    }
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
        return uastack::Variant(nearest_f32(*number));
    }
    return uastack::Variant(*number);
}

}  // namespace zq_opcua::server
