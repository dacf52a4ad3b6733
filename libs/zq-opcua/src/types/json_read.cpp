/*
 * Reads scalar JSON values for the record readers and builds their error texts. A failure reads
 * "invalid type: <what was found>, expected <what was wanted>". It reads "invalid value" instead
 * when the JSON type fits but the number is out of range.
 */
#include "zq_opcua/json_read.hpp"

#include <limits>

namespace zq_opcua::json_read {

// Gives a short text for the found value, such as integer `-3`, string "abc" or floating point
// `1000.0`. Arrays and objects are named only, not printed.
std::string describe(const Json& found) {
    switch (found.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return found.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(found.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(found.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            // The writer's own form, which keeps ".0" on whole numbers (1000.0).
            return "floating point `" + found.dump() + "`";
        case Json::value_t::string:
            return "string \"" + found.get_ref<const std::string&>() + "\"";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
        case Json::value_t::discarded:
            break;
    }
    return "unknown value";
}

// For example, reading the string "on" as a bool gives: invalid type: string "on", expected,
// followed by the bool text.
std::string invalid_type(const Json& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
    return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

ReadResult<std::string> read_string(const Json& value) {
    if (!value.is_string()) {
        return runtime::Err(invalid_type(value, kExpectString));
    }
    return value.get<std::string>();
}

// null reads as no string; any other value that is not a string fails the same way as in
// read_string.
ReadResult<std::optional<std::string>> read_optional_string(const Json& value) {
    if (value.is_null()) {
        return std::optional<std::string>{};
    }
    if (!value.is_string()) {
        return runtime::Err(invalid_type(value, kExpectString));
    }
    return std::optional<std::string>{value.get<std::string>()};
}

namespace {

// An unsigned integer no larger than `max`; negative or larger integers are values out of
// range, anything else (fractions included) is of the wrong type.
ReadResult<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max,
                                        std::string_view expected) {
    // With max 65535, both 70000 and -1 are invalid values. 5.0 and "5" are invalid types because
    // they are not JSON integers.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > max) {
            return runtime::Err(invalid_value(value, expected));
        }
        return number;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        // A negative signed integer is out of range for every max, so it is refused before the
        // cast.
        if (number < 0 || static_cast<std::uint64_t>(number) > max) {
            return runtime::Err(invalid_value(value, expected));
        }
        return static_cast<std::uint64_t>(number);
    }
    return runtime::Err(invalid_type(value, expected));
}

}  // namespace

ReadResult<std::uint64_t> read_u64(const Json& value) {
    return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), kExpectU64);
}

// The narrowing cast keeps the value, since read_unsigned has already held it to the 16-bit
// maximum.
ReadResult<std::uint16_t> read_u16(const Json& value) {
    auto number = read_unsigned(value, std::numeric_limits<std::uint16_t>::max(), kExpectU16);
    if (!number) {
        return runtime::Err(std::move(number).error());
    }
    return static_cast<std::uint16_t>(*number);
}

// Any JSON number class reads here. Integers beyond 2^53 become the nearest double, so 2^53 + 1
// reads as 2^53.
ReadResult<double> read_f64(const Json& value) {
    if (value.is_number_float()) {
        return value.get<double>();
    }
    if (value.is_number_unsigned()) {
        return static_cast<double>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<double>(value.get<std::int64_t>());
    }
    return runtime::Err(invalid_type(value, kExpectF64));
}

ReadResult<bool> read_bool(const Json& value) {
    if (!value.is_boolean()) {
        return runtime::Err(invalid_type(value, kExpectBool));
    }
    return value.get<bool>();
}

}  // namespace zq_opcua::json_read
