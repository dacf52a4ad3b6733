/*
 * Pins the exact texts produced by the json_read helpers. describe names a JSON value's kind and
 * shows its content, and invalid_type and invalid_value wrap that description into an error
 * message. The read_* functions turn a Json into a result holding either the typed value or one of
 * those messages. A value of the wrong kind gives invalid type, while the right kind out of range
 * gives invalid value.
 */
#include "zq_opcua/json_read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace zq_opcua::json_read;

struct DescribeCase {
    Json value;
    std::string description;
};

// Integers parsed from text and integers built from int64 describe alike. Floats with whole values
// keep their .0, and very large ones use exponent form. Strings are shown in double quotes, other
// scalars in backticks, and sequences and maps show no contents.
TEST(JsonRead, DescribesEveryKindOfValue) {
    const std::vector<DescribeCase> cases = {
        {Json(nullptr), "null"},
        {Json(true), "boolean `true`"},
        {Json(false), "boolean `false`"},
        {Json::parse("-1"), "integer `-1`"},
        {Json(std::int64_t{-1}), "integer `-1`"},
        {Json::parse("7"), "integer `7`"},
        {Json(std::int64_t{7}), "integer `7`"},
        {Json::parse("18446744073709551615"), "integer `18446744073709551615`"},
        {Json::parse("1.5"), "floating point `1.5`"},
        {Json::parse("1000.0"), "floating point `1000.0`"},
        {Json(1000.0), "floating point `1000.0`"},
        {Json::parse("-0.25"), "floating point `-0.25`"},
        {Json::parse("1e300"), "floating point `1e+300`"},
        {Json("1000"), "string \"1000\""},
        {Json(""), "string \"\""},
        {Json::array({1, 2}), "sequence"},
        {Json::array(), "sequence"},
        {Json::object({{"a", 1}}), "map"},
        {Json::object(), "map"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(c.value), c.description) << c.value.dump();
    }
}

TEST(JsonRead, ComposesTypeAndValueTexts) {
    // Both put their label in front of describe's text and add the expectation after a comma.
    EXPECT_EQ(invalid_type(Json(nullptr), "a string"), "invalid type: null, expected a string");
    EXPECT_EQ(invalid_value(Json::parse("0"), "an interval of at least 1 ms"),
              "invalid value: integer `0`, expected an interval of at least 1 ms");
}

struct ReadCase {
    std::string input;
    std::string error;  // empty: reads
};

// Parses each input, then expects success when the error text is empty and that exact message
// otherwise. ASSERT_FALSE returns from this helper on an unexpected success and skips the
// remaining cases, so error() is never read from a successful result.
template <class Reader>
void check_reads(Reader read, const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        auto result = read(Json::parse(c.input));
        if (c.error.empty()) {
            EXPECT_TRUE(result.ok()) << c.input << ": " << result.error();
        } else {
            ASSERT_FALSE(result.ok()) << c.input;
            EXPECT_EQ(result.error(), c.error) << c.input;
        }
    }
}

// A float is rejected by type even when its value is whole, as 1000.0 shows. Only negative
// integers reach the range check.
TEST(JsonRead, UnsignedSixtyFourBitIntegers) {
    check_reads(
        read_u64,
        {
            {"0", ""},
            {"18446744073709551615", ""},
            {"-1", "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
            {"1.5", "invalid type: floating point `1.5`, expected an unsigned 64-bit integer"},
            {"1000.0",
             "invalid type: floating point `1000.0`, expected an unsigned 64-bit integer"},
            {"\"1000\"", "invalid type: string \"1000\", expected an unsigned 64-bit integer"},
            {"null", "invalid type: null, expected an unsigned 64-bit integer"},
            {"true", "invalid type: boolean `true`, expected an unsigned 64-bit integer"},
            {"[]", "invalid type: sequence, expected an unsigned 64-bit integer"},
            {"{}", "invalid type: map, expected an unsigned 64-bit integer"},
        });
    // The largest unsigned value comes back intact, and a signed int64 holding 42 is accepted too.
    EXPECT_EQ(*read_u64(Json::parse("18446744073709551615")), UINT64_MAX);
    EXPECT_EQ(*read_u64(Json(std::int64_t{42})), 42u);
}

// 65536 is one past the 16-bit limit, so it fails as a value, not as a type. A negative integer
// fails the same way.
TEST(JsonRead, UnsignedSixteenBitIntegers) {
    check_reads(
        read_u16,
        {
            {"0", ""},
            {"65535", ""},
            {"65536", "invalid value: integer `65536`, expected an unsigned 16-bit integer"},
            {"70000", "invalid value: integer `70000`, expected an unsigned 16-bit integer"},
            {"-1", "invalid value: integer `-1`, expected an unsigned 16-bit integer"},
            {"4840.0",
             "invalid type: floating point `4840.0`, expected an unsigned 16-bit integer"},
            {"\"4840\"", "invalid type: string \"4840\", expected an unsigned 16-bit integer"},
        });
    EXPECT_EQ(*read_u16(Json::parse("4840")), 4840);
    EXPECT_EQ(*read_u16(Json(std::int64_t{65535})), 65535);
}

// Any JSON number converts, including the unsigned 64-bit maximum; only non-numbers fail.
TEST(JsonRead, FloatsAcceptEveryNumber) {
    check_reads(read_f64, {
                              {"1.5", ""},
                              {"-3", ""},
                              {"18446744073709551615", ""},
                              {"\"1.5\"", "invalid type: string \"1.5\", expected a 64-bit float"},
                              {"null", "invalid type: null, expected a 64-bit float"},
                          });
    EXPECT_EQ(*read_f64(Json::parse("-3")), -3.0);
    EXPECT_EQ(*read_f64(Json::parse("7")), 7.0);
    EXPECT_EQ(*read_f64(Json::parse("2.25")), 2.25);
}

TEST(JsonRead, StringsBooleansAndOptionalStrings) {
    check_reads(read_string, {
                                 {"\"\"", ""},
                                 {"\"x\"", ""},
                                 {"null", "invalid type: null, expected a string"},
                                 {"1", "invalid type: integer `1`, expected a string"},
                             });
    check_reads(read_bool, {
                               {"false", ""},
                               {"1", "invalid type: integer `1`, expected a boolean"},
                               {"\"true\"", "invalid type: string \"true\", expected a boolean"},
                           });
    // null reads as an empty optional, but any other non-string fails with the plain string
    // message. An empty string stays a present value.
    check_reads(read_optional_string, {
                                          {"null", ""},
                                          {"\"\"", ""},
                                          {"0", "invalid type: integer `0`, expected a string"},
                                      });
    EXPECT_FALSE(read_optional_string(Json(nullptr))->has_value());
    EXPECT_EQ(read_optional_string(Json(""))->value(), "");
    EXPECT_EQ(*read_string(Json("ns=2;s=Reactor")), "ns=2;s=Reactor");
    EXPECT_TRUE(*read_bool(Json(true)));
}

}  // namespace
