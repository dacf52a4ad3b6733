#include "zq_opcua/data_types.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "uastack/node_ids.hpp"
#include "zq_opcua/values.hpp"

namespace zq_opcua::data_types {

namespace {

namespace ua = uastack;
using runtime::Err;
using ConvertResult = runtime::Result<ua::Variant, std::string>;

// ---- from JSON ----

// A JSON integer in one of its two classes; floating-point numbers (5.0, 1e3, integers beyond
// both ranges) are not integers.
struct JsonInteger {
    bool negative = false;
    std::uint64_t unsigned_value = 0;  // the value when non-negative
    std::int64_t signed_value = 0;     // the value when it fits int64

    // Non-negative integers up to 2^63 - 1 and every negative integer.
    bool fits_signed() const {
        return negative ||
               unsigned_value <= std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    }
};

std::optional<JsonInteger> json_integer(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return JsonInteger{false, v, static_cast<std::int64_t>(v)};
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0) {
            return JsonInteger{true, 0, v};
        }
        return JsonInteger{false, static_cast<std::uint64_t>(v), v};
    }
    return std::nullopt;
}

// The number as a 64-bit float: nearest for integers, itself for floating-point numbers.
std::optional<double> json_number(const Json& value) {
    if (value.is_number_unsigned()) {
        return static_cast<double>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<double>(value.get<std::int64_t>());
    }
    if (value.is_number_float()) {
        return value.get<double>();
    }
    return std::nullopt;
}

ConvertResult boolean_from_json(const Json& value) {
    if (!value.is_boolean()) {
        return Err("expected bool");
    }
    return ua::Variant(value.get<bool>());
}

// The integer types by their data-type names, for the texts of their failures.
template <class T>
constexpr std::string_view kIntegerName = {};
template <>
constexpr std::string_view kIntegerName<std::int16_t> = "Int16";
template <>
constexpr std::string_view kIntegerName<std::uint16_t> = "UInt16";
template <>
constexpr std::string_view kIntegerName<std::int32_t> = "Int32";
template <>
constexpr std::string_view kIntegerName<std::uint32_t> = "UInt32";
template <>
constexpr std::string_view kIntegerName<std::int64_t> = "Int64";
template <>
constexpr std::string_view kIntegerName<std::uint64_t> = "UInt64";

template <class T>
constexpr std::string_view kNotInteger =
    std::is_signed_v<T> ? "expected integer" : "expected unsigned integer";

std::string out_of_range(std::string_view name, std::string_view low, std::string_view high) {
    return "value out of range for " + std::string(name) + " (" + std::string(low) + " to " +
           std::string(high) + ")";
}

template <class T>
std::string integer_out_of_range() {
    return out_of_range(kIntegerName<T>, std::to_string(std::numeric_limits<T>::min()),
                        std::to_string(std::numeric_limits<T>::max()));
}

// A setpoint must arrive as typed: an integer the type cannot hold is refused, never wrapped.
template <class T>
runtime::Result<T, std::string> ranged(auto integer) {
    if (!std::in_range<T>(integer)) {
        return Err(integer_out_of_range<T>());
    }
    return static_cast<T>(integer);
}

template <class T>
ConvertResult signed_from_json(const Json& value) {
    const auto integer = json_integer(value);
    if (!integer || !integer->fits_signed()) {
        return Err(std::string(kNotInteger<T>));
    }
    auto number = ranged<T>(integer->signed_value);
    if (!number) {
        return Err(std::move(number).error());
    }
    return ua::Variant(*number);
}

template <class T>
ConvertResult unsigned_from_json(const Json& value) {
    const auto integer = json_integer(value);
    if (!integer || integer->negative) {
        return Err(std::string(kNotInteger<T>));
    }
    auto number = ranged<T>(integer->unsigned_value);
    if (!number) {
        return Err(std::move(number).error());
    }
    return ua::Variant(*number);
}

// The plain decimal form of an integer: digits with a leading '-' on negative numbers only, and
// no leading zeros.
bool plain_decimal(std::string_view text) {
    const bool negative = text.starts_with('-');
    const std::string_view digits = text.substr(negative ? 1 : 0);
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    return !digits.empty() && std::ranges::all_of(digits, is_digit) &&
           (digits.size() == 1 || digits.front() != '0') && !(negative && digits == "0");
}

// A 64-bit integer also arrives as its decimal text: the page's numbers are 64-bit floats, which
// hold the integers only up to 2^53. Only the plain form reads, exactly; it is the page's only
// form, so a text in any other is refused rather than guessed at.
template <class T>
ConvertResult wide_from_json(const Json& value) {
    if (!value.is_string()) {
        return std::is_signed_v<T> ? signed_from_json<T>(value) : unsigned_from_json<T>(value);
    }
    const auto& text = value.get_ref<const std::string&>();
    if (!plain_decimal(text)) {
        return Err(std::string(kNotInteger<T>));
    }
    T number{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error == std::errc::result_out_of_range) {
        return Err(integer_out_of_range<T>());
    }
    if (error != std::errc{} || end != text.data() + text.size()) {
        // A negative number for an unsigned type.
        return Err(std::string(kNotInteger<T>));
    }
    return ua::Variant(number);
}

ConvertResult float_from_json(const Json& value) {
    const auto number = json_number(value);
    if (!number) {
        return Err("expected number");
    }
    // A finite number that would round to an infinity is beyond the type; one that rounds to
    // the largest float is not.
    const float nearest = values::nearest_f32(*number);
    if (std::isfinite(*number) && std::isinf(nearest)) {
        return Err(out_of_range("Float", "-3.4028235e+38", "3.4028235e+38"));
    }
    return ua::Variant(nearest);
}

ConvertResult double_from_json(const Json& value) {
    const auto number = json_number(value);
    if (!number) {
        return Err("expected number");
    }
    return ua::Variant(*number);
}

ConvertResult string_from_json(const Json& value) {
    if (!value.is_string()) {
        return Err("expected string");
    }
    return ua::Variant(value.get<std::string>());
}

// ---- to JSON ----

Json finite_or_null(double value) {
    if (!std::isfinite(value)) {
        return nullptr;
    }
    return value;
}

Json boolean_to_json(const ua::Variant& value) {
    return *value.get_if<bool>();
}

// Keeps the JSON number classes: non-negative integers unsigned, negative ones signed.
template <class T>
Json integer_to_json(const ua::Variant& value) {
    const T number = *value.get_if<T>();
    if constexpr (std::is_signed_v<T>) {
        if (number < 0) {
            return static_cast<std::int64_t>(number);
        }
    }
    return static_cast<std::uint64_t>(number);
}

// The 64-bit integers as their decimal text, the form they are written in: the page reads JSON
// numbers as 64-bit floats, which would round them beyond 2^53.
template <class T>
Json wide_to_json(const ua::Variant& value) {
    return std::to_string(*value.get_if<T>());
}

Json float_to_json(const ua::Variant& value) {
    return finite_or_null(static_cast<double>(*value.get_if<float>()));
}

Json double_to_json(const ua::Variant& value) {
    return finite_or_null(*value.get_if<double>());
}

Json string_to_json(const ua::Variant& value) {
    return values::json_safe_text(value.get_if<ua::UaString>()->str());
}

template <class T>
ua::Variant zero_of() {
    return ua::Variant(T{});
}

ua::Variant empty_string() {
    return ua::Variant(std::string());
}

using BT = ua::BuiltinType;

constexpr std::array<DataType, 13> kTable = {{
    // name, type, ns0 id, zero, from JSON, to JSON, server variable
    {"Boolean", BT::Boolean, ua::id::Boolean, zero_of<bool>, boolean_from_json, boolean_to_json,
     true},
    {"SByte", BT::SByte, ua::id::SByte, zero_of<std::int8_t>, nullptr, integer_to_json<std::int8_t>,
     false},
    {"Byte", BT::Byte, ua::id::Byte, zero_of<std::uint8_t>, nullptr, integer_to_json<std::uint8_t>,
     false},
    {"Int16", BT::Int16, ua::id::Int16, zero_of<std::int16_t>, signed_from_json<std::int16_t>,
     integer_to_json<std::int16_t>, false},
    {"UInt16", BT::UInt16, ua::id::UInt16, zero_of<std::uint16_t>,
     unsigned_from_json<std::uint16_t>, integer_to_json<std::uint16_t>, false},
    {"Int32", BT::Int32, ua::id::Int32, zero_of<std::int32_t>, signed_from_json<std::int32_t>,
     integer_to_json<std::int32_t>, true},
    {"UInt32", BT::UInt32, ua::id::UInt32, zero_of<std::uint32_t>,
     unsigned_from_json<std::uint32_t>, integer_to_json<std::uint32_t>, true},
    {"Int64", BT::Int64, ua::id::Int64, zero_of<std::int64_t>, wide_from_json<std::int64_t>,
     wide_to_json<std::int64_t>, false},
    {"UInt64", BT::UInt64, ua::id::UInt64, zero_of<std::uint64_t>, wide_from_json<std::uint64_t>,
     wide_to_json<std::uint64_t>, false},
    {"Float", BT::Float, ua::id::Float, zero_of<float>, float_from_json, float_to_json, true},
    {"Double", BT::Double, ua::id::Double, zero_of<double>, double_from_json, double_to_json, true},
    {"String", BT::String, ua::id::String, empty_string, string_from_json, string_to_json, true},
    {"DateTime", BT::DateTime, ua::id::DateTime, zero_of<ua::DateTime>, nullptr, nullptr, false},
}};

// The table is indexed by namespace-0 id - 1, which is also the built-in type's number.
constexpr bool rows_in_id_order() {
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        if (kTable[i].ns0_id != i + 1 || static_cast<std::size_t>(kTable[i].type) != i + 1) {
            return false;
        }
    }
    return true;
}
static_assert(rows_in_id_order());

constexpr std::size_t kDoubleRow = ua::id::Double - 1;

}  // namespace

std::span<const DataType> all() {
    return kTable;
}

const DataType* by_name(std::string_view name) {
    for (const auto& row : kTable) {
        if (row.name == name) {
            return &row;
        }
    }
    return nullptr;
}

const DataType* by_node_id(const ua::NodeId& data_type) {
    const auto number = data_type.as_numeric();
    if (data_type.namespace_index != 0 || !number || *number < 1 || *number > kTable.size()) {
        return nullptr;
    }
    return &kTable[*number - 1];
}

const DataType& double_type() {
    return kTable[kDoubleRow];
}

Json variant_to_json(const ua::Variant& value) {
    const auto number = static_cast<std::size_t>(value.type());
    if (!value.is_scalar() || number < 1 || number > kTable.size()) {
        return nullptr;
    }
    const ToJson to_json = kTable[number - 1].to_json;
    return to_json ? to_json(value) : Json(nullptr);
}

}  // namespace zq_opcua::data_types
