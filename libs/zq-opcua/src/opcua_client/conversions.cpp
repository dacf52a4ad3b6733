#include "zq_opcua/opcua_client.hpp"

#include "text.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace zq_opcua::opcua_client {

namespace {

using runtime::Err;

// Reads an unsigned decimal number of at most `max`: one optional leading '+', then digits only.
runtime::Result<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t max) {
    if (text.empty()) {
        return Err("cannot parse integer from empty string");
    }
    if (text == "+" || text == "-") {
        return Err("invalid digit found in string");
    }
    if (text.front() == '+') {
        text.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return Err("invalid digit found in string");
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > max) {
            return Err("number too large to fit in target type");
        }
    }
    return value;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

runtime::Result<uastack::NodeId, std::string> numeric_id(uint16_t ns, std::string_view digits) {
    auto number = parse_unsigned(digits, std::numeric_limits<uint32_t>::max());
    if (!number) {
        return Err(std::move(number).error());
    }
    return uastack::NodeId::numeric(ns, static_cast<uint32_t>(*number));
}

// A JSON integer in one of its two classes, or nothing for every other value.
struct JsonInteger {
    bool negative = false;
    uint64_t unsigned_value = 0;  // the value when non-negative
    int64_t signed_value = 0;     // the value when it fits int64

    // Non-negative integers up to 2^63 - 1 and every negative integer.
    bool fits_signed() const {
        return negative || unsigned_value <= uint64_t{std::numeric_limits<int64_t>::max()};
    }
};

std::optional<JsonInteger> json_integer(const Json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<uint64_t>();
        return JsonInteger{false, v, static_cast<int64_t>(v)};
    }
    if (value.is_number_integer()) {
        auto v = value.get<int64_t>();
        if (v < 0) {
            return JsonInteger{true, 0, v};
        }
        return JsonInteger{false, static_cast<uint64_t>(v), v};
    }
    return std::nullopt;
}

// The number as a 64-bit float: nearest for integers, itself for floating-point numbers.
std::optional<double> json_number(const Json& value) {
    if (value.is_number_unsigned()) {
        return static_cast<double>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<double>(value.get<int64_t>());
    }
    if (value.is_number_float()) {
        return value.get<double>();
    }
    return std::nullopt;
}

template <class T>
runtime::Result<uastack::Variant, std::string> signed_integer(const Json& value) {
    auto integer = json_integer(value);
    if (!integer || !integer->fits_signed()) {
        return Err("expected integer");
    }
    // Keeps the low bits (C++20 conversions to signed types are modular).
    return uastack::Variant(static_cast<T>(integer->signed_value));
}

template <class T>
runtime::Result<uastack::Variant, std::string> unsigned_integer(const Json& value) {
    auto integer = json_integer(value);
    if (!integer || integer->negative) {
        return Err("expected unsigned integer");
    }
    return uastack::Variant(static_cast<T>(integer->unsigned_value));
}

}  // namespace

runtime::Result<uastack::NodeId, std::string> parse_node_id(std::string_view text) {
    if (!starts_with(text, "ns=")) {
        return Err("missing ns=");
    }
    auto rest = text.substr(3);
    auto semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) {
        return Err("missing ;");
    }
    auto ns = parse_unsigned(rest.substr(0, semicolon), std::numeric_limits<uint16_t>::max());
    if (!ns) {
        return Err(std::move(ns).error());
    }
    auto namespace_index = static_cast<uint16_t>(*ns);
    auto identifier = rest.substr(semicolon + 1);

    if (starts_with(identifier, "s=")) {
        return uastack::NodeId::string(namespace_index, std::string(identifier.substr(2)));
    }
    if (starts_with(identifier, "s")) {
        return uastack::NodeId::string(namespace_index, std::string(identifier.substr(1)));
    }
    if (starts_with(identifier, "i=")) {
        return numeric_id(namespace_index, identifier.substr(2));
    }
    if (starts_with(identifier, "i")) {
        return numeric_id(namespace_index, identifier.substr(1));
    }
    return uastack::NodeId::string(namespace_index, std::string(identifier));
}

runtime::Result<uastack::Variant, std::string> json_to_variant(const Json& value,
                                                               std::string_view data_type) {
    if (data_type == "Boolean") {
        if (!value.is_boolean()) {
            return Err("expected bool");
        }
        return uastack::Variant(value.get<bool>());
    }
    if (data_type == "Int16") {
        return signed_integer<int16_t>(value);
    }
    if (data_type == "Int32") {
        return signed_integer<int32_t>(value);
    }
    if (data_type == "Int64") {
        return signed_integer<int64_t>(value);
    }
    if (data_type == "UInt16") {
        return unsigned_integer<uint16_t>(value);
    }
    if (data_type == "UInt32") {
        return unsigned_integer<uint32_t>(value);
    }
    if (data_type == "UInt64") {
        return unsigned_integer<uint64_t>(value);
    }
    if (data_type == "String") {
        if (!value.is_string()) {
            return Err("expected string");
        }
        return uastack::Variant(value.get<std::string>());
    }
    auto number = json_number(value);
    if (!number) {
        return Err("expected number");
    }
    if (data_type == "Float") {
        // Rounds to the nearest float; beyond the float range this gives an infinity.
        return uastack::Variant(values::nearest_f32(*number));
    }
    return uastack::Variant(*number);
}

std::string data_type_from_node_id(const uastack::NodeId& data_type) {
    static constexpr const char* kNames[] = {
        "Boolean", "SByte",  "Byte",  "Int16",  "UInt16", "Int32",    "UInt32",
        "Int64",   "UInt64", "Float", "Double", "String", "DateTime",
    };
    auto number = data_type.as_numeric();
    if (data_type.namespace_index != 0 || !number || *number < 1 || *number > 13) {
        return "Unknown";
    }
    return kNames[*number - 1];
}

}  // namespace zq_opcua::opcua_client
