/*
 * Table-driven checks of the server's two value conversions. json_to_variant turns a JSON value
 * and a data-type name into a Variant or an error text. variant_to_json turns an optional Variant
 * back into JSON. Each case parses its JSON text, converts it and compares either the Variant, the
 * exact error string or the JSON and its type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zq_opcua/server.hpp"

namespace {

using nlohmann::json;
using uastack::Variant;
using zq_opcua::server::json_to_variant;
using zq_opcua::server::variant_to_json;

// From these rows, only the exact names Boolean, Int32, UInt32, Float, Double and String get their
// own type. Any other name, including "Int16", "Byte", "Variant", "" and the lowercase "boolean",
// yields a Double. Float rounds to the nearest float: 16777217 needs 25 significant bits, so it
// becomes 16777216.0f, while the float limits themselves pass exactly.
TEST(JsonToVariant, ConvertsByTheDataTypeName) {
    struct Case {
        const char* data_type;
        const char* json_text;
        Variant expected;
    };
    const Case cases[] = {
        {"Boolean", "true", Variant(true)},
        {"Boolean", "false", Variant(false)},
        {"Int32", "-7", Variant(std::int32_t{-7})},
        {"Int32", "-2147483648", Variant(std::int32_t{-2147483647 - 1})},
        {"Int32", "2147483647", Variant(std::int32_t{2147483647})},
        {"UInt32", "4294967295", Variant(std::uint32_t{4294967295u})},
        {"UInt32", "0", Variant(std::uint32_t{0})},
        {"Float", "0.1", Variant(0.1f)},
        {"Float", "16777217", Variant(16777216.0f)},
        {"Float", "3.4028234663852886e38", Variant(std::numeric_limits<float>::max())},
        {"Float", "-3.4028234663852886e38", Variant(std::numeric_limits<float>::lowest())},
        {"Double", "5", Variant(5.0)},
        {"Double", "-2.5", Variant(-2.5)},
        {"Double", "18446744073709551615", Variant(18446744073709551615.0)},
        {"String", "\"hello\"", Variant(std::string("hello"))},
        {"String", "\"\"", Variant(std::string(""))},
        {"Int16", "5", Variant(5.0)},
        {"Byte", "1.5", Variant(1.5)},
        {"Variant", "3", Variant(3.0)},
        {"", "3", Variant(3.0)},
        {"boolean", "1", Variant(1.0)},
    };
    for (const auto& c : cases) {
        auto converted = json_to_variant(json::parse(c.json_text), c.data_type);
        // ASSERT stops at the first failed conversion and prints its error text, rather than
        // comparing against an error result.
        ASSERT_TRUE(converted.ok())
            << c.data_type << " " << c.json_text << ": " << converted.error();
        EXPECT_EQ(*converted, c.expected) << c.data_type << " " << c.json_text;
    }
}

// Type errors and range errors are told apart. A JSON float such as 2.0 or 1e3, or a text beyond
// the 64-bit range, is "expected integer". A 64-bit integer outside Int32, such as 4294967297 or
// 9223372036854775807, gets the range message, and so does -1e39 for Float instead of becoming an
// infinity.
TEST(JsonToVariant, RefusesWhatTheDataTypeDoesNotAccept) {
    struct Case {
        const char* data_type;
        const char* json_text;
        const char* error;
    };
    const Case cases[] = {
        {"Boolean", "1", "expected bool"},
        {"Boolean", "\"true\"", "expected bool"},
        {"Boolean", "null", "expected bool"},
        {"Int32", "2.0", "expected integer"},
        {"Int32", "1e3", "expected integer"},
        {"Int32", "\"5\"", "expected integer"},
        {"Int32", "9223372036854775808", "expected integer"},
        {"Int32", "18446744073709551616", "expected integer"},
        {"Int32", "true", "expected integer"},
        {"UInt32", "-1", "expected unsigned integer"},
        {"UInt32", "1.0", "expected unsigned integer"},
        {"UInt32", "18446744073709551616", "expected unsigned integer"},
        // Beyond the type's range: refused, never wrapped.
        {"Int32", "2147483648", "value out of range for Int32 (-2147483648 to 2147483647)"},
        {"Int32", "-2147483649", "value out of range for Int32 (-2147483648 to 2147483647)"},
        {"Int32", "4294967297", "value out of range for Int32 (-2147483648 to 2147483647)"},
        {"Int32", "9223372036854775807",
         "value out of range for Int32 (-2147483648 to 2147483647)"},
        {"UInt32", "4294967296", "value out of range for UInt32 (0 to 4294967295)"},
        {"UInt32", "18446744073709551615", "value out of range for UInt32 (0 to 4294967295)"},
        {"Float", "1e300", "value out of range for Float (-3.4028235e+38 to 3.4028235e+38)"},
        {"Float", "-1e39", "value out of range for Float (-3.4028235e+38 to 3.4028235e+38)"},
        {"Float", "\"1\"", "expected number"},
        {"Double", "\"abc\"", "expected number"},
        {"Double", "true", "expected number"},
        {"Double", "null", "expected number"},
        {"Double", "[1]", "expected number"},
        {"Double", "{}", "expected number"},
        {"Int16", "\"5\"", "expected number"},
        {"String", "5", "expected string"},
        {"String", "null", "expected string"},
    };
    for (const auto& c : cases) {
        auto converted = json_to_variant(json::parse(c.json_text), c.data_type);
        ASSERT_FALSE(converted.ok()) << c.data_type << " " << c.json_text;
        EXPECT_EQ(converted.error(), c.error) << c.data_type << " " << c.json_text;
    }
}

// From the rows: a missing or empty Variant gives null, and integers up to 32 bits give JSON
// numbers with the same signedness. 64-bit integers give decimal strings, and float is widened to
// double, so 0.1f reads 0.10000000149011612. NaN and infinities give null, a null UaString gives
// "". DateTime, NodeId, StatusCode and arrays give null.
TEST(VariantToJson, NumbersBooleansAndTextOnly) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<Variant> value;
        json expected;
    };
    const Case cases[] = {
        {std::nullopt, nullptr},
        {Variant(), nullptr},
        {Variant(true), true},
        {Variant(std::int8_t{-8}), -8},
        {Variant(std::int16_t{-16}), -16},
        {Variant(std::int32_t{-32}), -32},
        // The 64-bit integers as their decimal text, which a page's number would round.
        {Variant(std::int64_t{-64}), "-64"},
        {Variant(std::uint8_t{8}), 8u},
        {Variant(std::uint16_t{16}), 16u},
        {Variant(std::uint32_t{32}), 32u},
        {Variant(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
        {Variant(0.1f), 0.10000000149011612},
        {Variant(std::numeric_limits<float>::infinity()), nullptr},
        {Variant(2.5), 2.5},
        {Variant(nan), nullptr},
        {Variant(-inf), nullptr},
        {Variant(std::string("text")), "text"},
        {Variant(uastack::UaString::null()), ""},
        {Variant(uastack::DateTime{1}), nullptr},
        {Variant(uastack::NodeId::numeric(85)), nullptr},
        {Variant(uastack::StatusCode(0)), nullptr},
        {Variant(std::vector<double>{1.0, 2.0}), nullptr},
    };
    // An index loop is used so each message names its case number.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const json converted = variant_to_json(cases[i].value);
        EXPECT_EQ(converted, cases[i].expected) << "case " << i;
        // JSON equality counts -8 and a signed or unsigned 8 alike by value, so the type
        // comparison is what tells 8u from a signed 8 and "-64" from -64.
        EXPECT_EQ(converted.type(), cases[i].expected.type()) << "case " << i;
    }
}

}  // namespace
