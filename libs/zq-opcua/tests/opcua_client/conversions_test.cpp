/*
 * Pins down, case by case, the conversions the OPC UA client makes at its edges: node-id text into
 * NodeId, JSON into a Variant of a named data type, Variant back into JSON, built-in data-type ids
 * into names, and a few text helpers. Each parameterized case holds an input and either the
 * expected value or the exact refusal text, so rewording an error message fails here. The
 * round-trip test ties the two JSON directions together: what variant_to_json emits for a type,
 * json_to_variant must read back unchanged under that type's name.
 */
#include "zq_opcua/opcua_client.hpp"

#include "text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace zq_opcua::opcua_client;
using uastack::NodeId;
using uastack::Variant;

// ---------------------------------------------------------------------------------------------
// Node-id text

struct NodeIdCase {
    const char* text;
    std::optional<NodeId> expected;  // nullopt: refused with `error`
    // Compared for exact equality with the parser's message, so every refusing case must name one
    // of the k-constants below.
    const char* error = "";
};

class ParseNodeIdTest : public testing::TestWithParam<NodeIdCase> {};

TEST_P(ParseNodeIdTest, ParsesOrRefusesWithItsText) {
    const auto& c = GetParam();
    auto parsed = parse_node_id(c.text);
    if (c.expected) {
        // gtest evaluates the streamed message only on failure, so parsed.error() is read only
        // when parsing failed. Likewise, *parsed below is dereferenced only when parsing
        // unexpectedly succeeded.
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, *c.expected) << c.text << " gave " << uastack::to_string(*parsed);
    } else {
        ASSERT_FALSE(parsed.ok()) << c.text << " gave " << uastack::to_string(*parsed);
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

// The cases expect this refusal whenever the text does not begin with exactly lowercase ns=, so a
// leading space or NS= is refused. They expect kMissingSemicolon when ns= is present but no
// semicolon follows, even with nothing after it.
const char* kMissingNs = "missing ns=";
const char* kMissingSemicolon = "missing ;";
// The number messages split refusals three ways: no digits at all, a character that is not a digit
// (a minus sign or space included), and a value too wide for the target. The target is 32 bits for
// i= and 16 bits for the namespace, where 65536 is already too large.
const char* kEmpty = "cannot parse integer from empty string";
const char* kInvalidDigit = "invalid digit found in string";
const char* kTooLarge = "number too large to fit in target type";

// After the first semicolon, a leading i selects a numeric id and any other text a string id. A
// leading i or s is dropped together with an = right after it, so ns=2;sensor keeps ensor and
// ns=2;i7 gives 7. Later semicolons stay in the string, and g= or b= are kept as string text. A
// single plus sign is allowed, and overflow wins over a later bad digit: 99999999999x is too
// large, while 12x99999999999 is an invalid digit.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseNodeIdTest,
    testing::Values(
        NodeIdCase{"ns=2;s=Reactor.Temperature", NodeId::string(2, "Reactor.Temperature")},
        NodeIdCase{"ns=2;i=2258", NodeId::numeric(2, 2258)},
        NodeIdCase{"ns=0;i=85", NodeId::numeric(0, 85)},
        NodeIdCase{"ns=2;Temp", NodeId::string(2, "Temp")},
        NodeIdCase{"ns=2;sensor", NodeId::string(2, "ensor")},
        NodeIdCase{"ns=2;item", std::nullopt, kInvalidDigit},
        NodeIdCase{"ns=2;i", std::nullopt, kEmpty}, NodeIdCase{"ns=2;i=", std::nullopt, kEmpty},
        NodeIdCase{"ns=2;i7", NodeId::numeric(2, 7)}, NodeIdCase{"ns=2;s", NodeId::string(2, "")},
        NodeIdCase{"ns=2;", NodeId::string(2, "")},
        NodeIdCase{"ns=2;s=a;b", NodeId::string(2, "a;b")},
        NodeIdCase{"ns=2;g=09094f2e-0000", NodeId::string(2, "g=09094f2e-0000")},
        NodeIdCase{"ns=2;b=AAE=", NodeId::string(2, "b=AAE=")},
        NodeIdCase{"ns=2;i=+7", NodeId::numeric(2, 7)},
        NodeIdCase{"ns=2;i=-7", std::nullopt, kInvalidDigit},
        NodeIdCase{"ns=2;i=+", std::nullopt, kInvalidDigit},
        NodeIdCase{"ns=2;i=++7", std::nullopt, kInvalidDigit},
        NodeIdCase{"ns=2;i= 7", std::nullopt, kInvalidDigit},
        NodeIdCase{"ns=2;i=4294967295", NodeId::numeric(2, 4294967295u)},
        NodeIdCase{"ns=2;i=4294967296", std::nullopt, kTooLarge},
        NodeIdCase{"ns=2;i=99999999999999999999999", std::nullopt, kTooLarge},
        // Growing past the maximum is noticed before a later bad digit.
        NodeIdCase{"ns=2;i=99999999999x", std::nullopt, kTooLarge},
        NodeIdCase{"ns=2;i=12x99999999999", std::nullopt, kInvalidDigit},
        NodeIdCase{"ns=65535;s=x", NodeId::string(65535, "x")},
        NodeIdCase{"ns=65536;s=x", std::nullopt, kTooLarge},
        NodeIdCase{"ns=00002;s=x", NodeId::string(2, "x")},
        NodeIdCase{"ns=;s=x", std::nullopt, kEmpty},
        NodeIdCase{"ns=+;s=x", std::nullopt, kInvalidDigit},
        NodeIdCase{"ns=-1;s=x", std::nullopt, kInvalidDigit},
        NodeIdCase{"ns=+3;s=x", NodeId::string(3, "x")},
        NodeIdCase{"ns=2", std::nullopt, kMissingSemicolon},
        NodeIdCase{"ns=", std::nullopt, kMissingSemicolon},
        NodeIdCase{"i=2258", std::nullopt, kMissingNs},
        NodeIdCase{"NS=2;s=x", std::nullopt, kMissingNs},
        NodeIdCase{" ns=2;s=x", std::nullopt, kMissingNs},
        NodeIdCase{"ns", std::nullopt, kMissingNs}, NodeIdCase{"", std::nullopt, kMissingNs}));

TEST(ParseNodeIdTest, KeepsEveryByteOfTheStringIdentifier) {
    // The explicit length of 14 keeps the embedded NUL. Removing the 7-byte prefix ns=1;s= leaves
    // 7 bytes, which must arrive unchanged, multibyte tail included.
    auto parsed = parse_node_id(std::string("ns=1;s=a\0b \xE2\x80\x94", 14));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, NodeId::string(1, std::string("a\0b \xE2\x80\x94", 7)));
}

// ---------------------------------------------------------------------------------------------
// JSON to Variant

struct ToVariantCase {
    const char* json;
    const char* data_type;
    std::optional<Variant> expected;  // nullopt: refused with `error`
    // Matched exactly against the converter's message, like the node-id cases.
    const char* error = "";
};

class JsonToVariantTest : public testing::TestWithParam<ToVariantCase> {};

TEST_P(JsonToVariantTest, ConvertsOrRefusesWithItsText) {
    const auto& c = GetParam();
    // The JSON text is parsed first, so the number class the parser picks (signed, unsigned or
    // float) is part of what each case tests.
    auto json = Json::parse(c.json);
    auto converted = json_to_variant(json, c.data_type);
    if (c.expected) {
        ASSERT_TRUE(converted.ok()) << c.json << " as " << c.data_type << ": " << converted.error();
        // The Variant type is checked on its own, so a failure reports a wrong type, such as
        // Double where Int32 was wanted, apart from a wrong value.
        EXPECT_EQ(converted->type(), c.expected->type()) << c.json << " as " << c.data_type;
        EXPECT_EQ(*converted, *c.expected) << c.json << " as " << c.data_type;
    } else {
        ASSERT_FALSE(converted.ok()) << c.json << " as " << c.data_type;
        EXPECT_EQ(converted.error(), c.error) << c.json << " as " << c.data_type;
    }
}

// These messages mean the JSON kind does not fit the requested type, as opposed to the range
// messages, which mean the kind fit but the value did not.
const char* kBool = "expected bool";
const char* kInteger = "expected integer";
const char* kUnsigned = "expected unsigned integer";
const char* kNumber = "expected number";
const char* kString = "expected string";

// Only JSON true and false convert to Boolean; null, the number 1, quoted text and arrays are
// refused with kBool.
INSTANTIATE_TEST_SUITE_P(Booleans, JsonToVariantTest,
                         testing::Values(ToVariantCase{"true", "Boolean", Variant(true)},
                                         ToVariantCase{"false", "Boolean", Variant(false)},
                                         ToVariantCase{"null", "Boolean", std::nullopt, kBool},
                                         ToVariantCase{"1", "Boolean", std::nullopt, kBool},
                                         ToVariantCase{"\"true\"", "Boolean", std::nullopt, kBool},
                                         ToVariantCase{"[true]", "Boolean", std::nullopt, kBool}));

const char* kInt16Range = "value out of range for Int16 (-32768 to 32767)";
// A negative number for any unsigned type is refused as the wrong kind with kUnsigned, never with
// the range message. 65536 and above get this range message for UInt16.
const char* kUInt16Range = "value out of range for UInt16 (0 to 65535)";
// Int32 refuses -9223372036854775808 with its range message. Int64, given 9223372036854775808 as a
// JSON number, gets kInteger instead, because that number lies beyond the signed class the parser
// could store it in.
const char* kInt32Range = "value out of range for Int32 (-2147483648 to 2147483647)";
// UInt32 gives even 18446744073709551615 this range message. Only a number past the unsigned
// 64-bit range, such as 18446744073709551616 for UInt64, gets kUnsigned instead.
const char* kUInt32Range = "value out of range for UInt32 (0 to 4294967295)";
const char* kFloatRange = "value out of range for Float (-3.4028235e+38 to 3.4028235e+38)";

// Each integer type's edges: its least and greatest value, and one past each, which is refused
// with the type's range rather than wrapped.
INSTANTIATE_TEST_SUITE_P(
    IntegerEdges, JsonToVariantTest,
    testing::Values(
        ToVariantCase{"-32768", "Int16", Variant(int16_t{-32768})},
        ToVariantCase{"32767", "Int16", Variant(int16_t{32767})},
        ToVariantCase{"-32769", "Int16", std::nullopt, kInt16Range},
        ToVariantCase{"32768", "Int16", std::nullopt, kInt16Range},
        ToVariantCase{"40000", "Int16", std::nullopt, kInt16Range},
        ToVariantCase{"70000", "Int16", std::nullopt, kInt16Range},
        ToVariantCase{"0", "UInt16", Variant(uint16_t{0})},
        ToVariantCase{"65535", "UInt16", Variant(uint16_t{65535})},
        ToVariantCase{"-1", "UInt16", std::nullopt, kUnsigned},
        ToVariantCase{"65536", "UInt16", std::nullopt, kUInt16Range},
        ToVariantCase{"65537", "UInt16", std::nullopt, kUInt16Range},
        ToVariantCase{"-2147483648", "Int32", Variant(std::numeric_limits<int32_t>::min())},
        ToVariantCase{"2147483647", "Int32", Variant(int32_t{2147483647})},
        ToVariantCase{"-2147483649", "Int32", std::nullopt, kInt32Range},
        ToVariantCase{"2147483648", "Int32", std::nullopt, kInt32Range},
        ToVariantCase{"-9223372036854775808", "Int32", std::nullopt, kInt32Range},
        ToVariantCase{"0", "UInt32", Variant(uint32_t{0})},
        ToVariantCase{"4294967295", "UInt32", Variant(uint32_t{4294967295u})},
        ToVariantCase{"-1", "UInt32", std::nullopt, kUnsigned},
        ToVariantCase{"4294967296", "UInt32", std::nullopt, kUInt32Range},
        ToVariantCase{"18446744073709551615", "UInt32", std::nullopt, kUInt32Range},
        ToVariantCase{"-9223372036854775808", "Int64",
                      Variant(std::numeric_limits<int64_t>::min())},
        ToVariantCase{"9223372036854775807", "Int64", Variant(int64_t{9223372036854775807})},
        ToVariantCase{"9223372036854775808", "Int64", std::nullopt, kInteger},
        ToVariantCase{"0", "UInt64", Variant(uint64_t{0})},
        ToVariantCase{"18446744073709551615", "UInt64", Variant(uint64_t{18446744073709551615u})},
        ToVariantCase{"-1", "UInt64", std::nullopt, kUnsigned},
        ToVariantCase{"18446744073709551616", "UInt64", std::nullopt, kUnsigned}));

// This message appears only for quoted decimal text. Quoted 9223372036854775808 gets it, while the
// same number unquoted gets kInteger. Text of any length beyond the range, such as 32 nines, is
// reported as out of range.
const char* kInt64Range =
    "value out of range for Int64 (-9223372036854775808 to 9223372036854775807)";
// For UInt64 text, any minus sign, even on a huge number, gives kUnsigned. This range message is
// kept for digit strings above 18446744073709551615.
const char* kUInt64Range = "value out of range for UInt64 (0 to 18446744073709551615)";

// The 64-bit types also take an integer as its plain decimal text, read exactly: a JSON number
// is a 64-bit float to the page and cannot carry 2^53 + 1 or the types' edges. Any other form of
// text is refused; so is text for every other type.
INSTANTIATE_TEST_SUITE_P(
    DecimalTexts, JsonToVariantTest,
    testing::Values(
        ToVariantCase{"\"9007199254740993\"", "Int64", Variant(int64_t{9007199254740993})},
        ToVariantCase{"\"-9007199254740993\"", "Int64", Variant(int64_t{-9007199254740993})},
        ToVariantCase{"\"9223372036854775807\"", "Int64",
                      Variant(std::numeric_limits<int64_t>::max())},
        ToVariantCase{"\"-9223372036854775808\"", "Int64",
                      Variant(std::numeric_limits<int64_t>::min())},
        ToVariantCase{"\"0\"", "Int64", Variant(int64_t{0})},
        ToVariantCase{"\"-1\"", "Int64", Variant(int64_t{-1})},
        ToVariantCase{"\"9223372036854775808\"", "Int64", std::nullopt, kInt64Range},
        ToVariantCase{"\"-9223372036854775809\"", "Int64", std::nullopt, kInt64Range},
        ToVariantCase{"\"18446744073709551616\"", "Int64", std::nullopt, kInt64Range},
        ToVariantCase{"\"99999999999999999999999999999999\"", "Int64", std::nullopt, kInt64Range},
        ToVariantCase{"\"18446744073709551615\"", "UInt64",
                      Variant(std::numeric_limits<uint64_t>::max())},
        ToVariantCase{"\"9007199254740993\"", "UInt64", Variant(uint64_t{9007199254740993})},
        ToVariantCase{"\"0\"", "UInt64", Variant(uint64_t{0})},
        ToVariantCase{"\"18446744073709551616\"", "UInt64", std::nullopt, kUInt64Range},
        ToVariantCase{"\"-1\"", "UInt64", std::nullopt, kUnsigned},
        ToVariantCase{"\"-18446744073709551616\"", "UInt64", std::nullopt, kUnsigned},
        // Only the plain form: no plus sign, leading zero, white space, "-0", fraction or
        // exponent.
        ToVariantCase{"\"+5\"", "Int64", std::nullopt, kInteger},
        ToVariantCase{"\"+5\"", "UInt64", std::nullopt, kUnsigned},
        ToVariantCase{"\"05\"", "Int64", std::nullopt, kInteger},
        ToVariantCase{"\"-05\"", "Int64", std::nullopt, kInteger},
        ToVariantCase{"\"00\"", "UInt64", std::nullopt, kUnsigned},
        ToVariantCase{"\"-0\"", "Int64", std::nullopt, kInteger},
        ToVariantCase{"\" 5\"", "Int64", std::nullopt, kInteger},
        ToVariantCase{"\"5 \"", "UInt64", std::nullopt, kUnsigned},
        ToVariantCase{"\"\"", "Int64", std::nullopt, kInteger},
        ToVariantCase{"\"-\"", "Int64", std::nullopt, kInteger},
        ToVariantCase{"\"5.0\"", "Int64", std::nullopt, kInteger},
        ToVariantCase{"\"1e3\"", "UInt64", std::nullopt, kUnsigned},
        ToVariantCase{"\"0x10\"", "Int64", std::nullopt, kInteger},
        ToVariantCase{"\"12abc\"", "UInt64", std::nullopt, kUnsigned},
        ToVariantCase{"\"5\"", "Int16", std::nullopt, kInteger},
        ToVariantCase{"\"5\"", "UInt16", std::nullopt, kUnsigned},
        ToVariantCase{"\"5\"", "Double", std::nullopt, kNumber},
        ToVariantCase{"\"5\"", "Float", std::nullopt, kNumber}));

// Only integer-typed JSON is taken: 5.0 and 1e3 are refused although they are integral, and so are
// quoted digits, booleans, null and objects. 18446744073709551615 fits no signed class, so Int32
// reports kInteger rather than its range message.
INSTANTIATE_TEST_SUITE_P(
    SignedIntegers, JsonToVariantTest,
    testing::Values(ToVariantCase{"-5", "Int16", Variant(int16_t{-5})},
                    ToVariantCase{"-42", "Int32", Variant(int32_t{-42})},
                    // Above the signed range: not an integer of the signed kind.
                    ToVariantCase{"18446744073709551615", "Int32", std::nullopt, kInteger},
                    ToVariantCase{"5.0", "Int32", std::nullopt, kInteger},
                    ToVariantCase{"1e3", "Int32", std::nullopt, kInteger},
                    ToVariantCase{"\"5\"", "Int32", std::nullopt, kInteger},
                    ToVariantCase{"true", "Int16", std::nullopt, kInteger},
                    ToVariantCase{"null", "Int64", std::nullopt, kInteger},
                    ToVariantCase{"{}", "Int32", std::nullopt, kInteger}));

// UInt32 refuses 5.0 and quoted 5 alike, and UInt16 refuses false, so booleans do not count as 0
// or 1.
INSTANTIATE_TEST_SUITE_P(UnsignedIntegers, JsonToVariantTest,
                         testing::Values(ToVariantCase{"6", "UInt16", Variant(uint16_t{6})},
                                         ToVariantCase{"5.0", "UInt32", std::nullopt, kUnsigned},
                                         ToVariantCase{"\"5\"", "UInt32", std::nullopt, kUnsigned},
                                         ToVariantCase{"false", "UInt16", std::nullopt,
                                                       kUnsigned}));

// Float's edges: the greatest float either way; a number that rounds to it is taken, one that
// would round to an infinity is beyond the type.
INSTANTIATE_TEST_SUITE_P(
    FloatEdges, JsonToVariantTest,
    testing::Values(
        ToVariantCase{"3.4028234663852886e38", "Float", Variant(std::numeric_limits<float>::max())},
        ToVariantCase{"-3.4028234663852886e38", "Float",
                      Variant(std::numeric_limits<float>::lowest())},
        ToVariantCase{"3.4028235e38", "Float", Variant(std::numeric_limits<float>::max())},
        ToVariantCase{"3.4028235677973366e38", "Float", std::nullopt, kFloatRange},
        ToVariantCase{"-3.4028235677973366e38", "Float", std::nullopt, kFloatRange},
        ToVariantCase{"1e39", "Float", std::nullopt, kFloatRange},
        ToVariantCase{"-1e39", "Float", std::nullopt, kFloatRange},
        ToVariantCase{"1e308", "Float", std::nullopt, kFloatRange},
        ToVariantCase{"1e-50", "Float", Variant(0.0f)},
        ToVariantCase{"1.7976931348623157e308", "Double",
                      Variant(std::numeric_limits<double>::max())}));

// Float rounds to the nearest float: 16777217 (2^24 + 1) becomes 16777216.0f, since a float
// carries 24 significant bits. Double turns 18446744073709551615 into 2^64. Integers are taken for
// both types, but booleans, quoted numbers, null and arrays get kNumber.
INSTANTIATE_TEST_SUITE_P(FloatingPoint, JsonToVariantTest,
                         testing::Values(ToVariantCase{"0.1", "Float", Variant(0.1f)},
                                         ToVariantCase{"16777217", "Float", Variant(16777216.0f)},
                                         ToVariantCase{"-3", "Float", Variant(-3.0f)},
                                         ToVariantCase{"2.5", "Double", Variant(2.5)},
                                         ToVariantCase{"7", "Double", Variant(7.0)},
                                         ToVariantCase{"-7", "Double", Variant(-7.0)},
                                         ToVariantCase{"18446744073709551615", "Double",
                                                       Variant(18446744073709551616.0)},
                                         ToVariantCase{"true", "Float", std::nullopt, kNumber},
                                         ToVariantCase{"\"2.5\"", "Double", std::nullopt, kNumber},
                                         ToVariantCase{"null", "Double", std::nullopt, kNumber},
                                         ToVariantCase{"[1]", "Double", std::nullopt, kNumber}));

// Only JSON strings become String, the empty string included. Numbers, null and booleans are not
// turned into text.
INSTANTIATE_TEST_SUITE_P(Strings, JsonToVariantTest,
                         testing::Values(ToVariantCase{"\"hello\"", "String", Variant("hello")},
                                         ToVariantCase{"\"\"", "String", Variant("")},
                                         ToVariantCase{"5", "String", std::nullopt, kString},
                                         ToVariantCase{"null", "String", std::nullopt, kString},
                                         ToVariantCase{"true", "String", std::nullopt, kString}));

// Every other type name converts numbers to Double; the names are compared exactly.
INSTANTIATE_TEST_SUITE_P(OtherTypeNames, JsonToVariantTest,
                         testing::Values(ToVariantCase{"1", "Byte", Variant(1.0)},
                                         ToVariantCase{"1", "SByte", Variant(1.0)},
                                         ToVariantCase{"1", "DateTime", Variant(1.0)},
                                         ToVariantCase{"1", "Unknown", Variant(1.0)},
                                         ToVariantCase{"-2.5", "", Variant(-2.5)},
                                         ToVariantCase{"3", "int32", Variant(3.0)},
                                         ToVariantCase{"3", "Int32 ", Variant(3.0)},
                                         ToVariantCase{"true", "Byte", std::nullopt, kNumber},
                                         ToVariantCase{"\"x\"", "boolean", std::nullopt, kNumber}));

// JSON values built in code hold non-negative integers in the signed class.
TEST(JsonToVariantTest, TakesNonNegativeIntegersOfEitherClass) {
    // Pins the premise that a Json built from int64_t is in the signed class even when the value
    // is non-negative, so the UInt16 case below really crosses classes.
    Json signed_five = int64_t{5};
    ASSERT_TRUE(signed_five.is_number_integer() && !signed_five.is_number_unsigned());
    // Either integer class is accepted as long as sign and range fit: signed 5 becomes UInt16 and
    // unsigned 5 becomes Int32.
    auto as_uint = json_to_variant(signed_five, "UInt16");
    ASSERT_TRUE(as_uint.ok());
    EXPECT_EQ(*as_uint, Variant(uint16_t{5}));
    auto as_int = json_to_variant(Json(uint64_t{5}), "Int32");
    ASSERT_TRUE(as_int.ok());
    EXPECT_EQ(*as_int, Variant(int32_t{5}));
}

TEST(JsonToVariantTest, FloatOfNaNStaysNaN) {
    // A NaN fails every range comparison, so it must come through as a NaN float rather than a
    // range refusal. isnan is used because NaN never equals itself.
    auto converted = json_to_variant(Json(std::nan("")), "Float");
    ASSERT_TRUE(converted.ok());
    ASSERT_NE(converted->get_if<float>(), nullptr);
    EXPECT_TRUE(std::isnan(*converted->get_if<float>()));
}

// ---------------------------------------------------------------------------------------------
// Variant to JSON

enum class NumberClass { None, Unsigned, Signed, Float };

// The unsigned check comes first because an unsigned-class number also answers true to
// is_number_integer, and testing integer first would never give Unsigned.
NumberClass number_class(const Json& json) {
    if (json.is_number_unsigned()) {
        return NumberClass::Unsigned;
    }
    if (json.is_number_integer()) {
        return NumberClass::Signed;
    }
    if (json.is_number_float()) {
        return NumberClass::Float;
    }
    return NumberClass::None;
}

struct ToJsonCase {
    const char* label;
    Variant variant;
    const char* json;
    // None covers everything that is not a JSON number, including null and the 64-bit integers
    // emitted as text.
    NumberClass number_class = NumberClass::None;
};

class VariantToJsonTest : public testing::TestWithParam<ToJsonCase> {};

TEST_P(VariantToJsonTest, ConvertsKeepingTheNumberClass) {
    const auto& c = GetParam();
    auto json = variant_to_json(c.variant);
    EXPECT_EQ(json.dump(), c.json) << c.label;
    // The class is checked alongside the dumped text, because 8 and 8.0 or a signed and an
    // unsigned 8 can dump alike but read back differently.
    EXPECT_EQ(number_class(json), c.number_class) << c.label;
}

// A null UaString, which differs from an empty one, is expected to come out as empty JSON text.
uastack::Variant null_string() {
    return uastack::Variant(uastack::UaString::null());
}

INSTANTIATE_TEST_SUITE_P(
    Values, VariantToJsonTest,
    testing::Values(
        ToJsonCase{"Boolean", Variant(true), "true"},
        ToJsonCase{"SByte", Variant(int8_t{-8}), "-8", NumberClass::Signed},
        ToJsonCase{"SByte positive", Variant(int8_t{8}), "8", NumberClass::Unsigned},
        ToJsonCase{"Int16", Variant(int16_t{-25536}), "-25536", NumberClass::Signed},
        ToJsonCase{"Int32 zero", Variant(int32_t{0}), "0", NumberClass::Unsigned},
        ToJsonCase{"Int32", Variant(int32_t{-42}), "-42", NumberClass::Signed},
        // The 64-bit integers as their decimal text.
        ToJsonCase{"Int64", Variant(std::numeric_limits<int64_t>::min()),
                   "\"-9223372036854775808\""},
        ToJsonCase{"Int64 beyond 2^53", Variant(int64_t{9007199254740993}), "\"9007199254740993\""},
        ToJsonCase{"Int64 zero", Variant(int64_t{0}), "\"0\""},
        ToJsonCase{"Byte", Variant(uint8_t{200}), "200", NumberClass::Unsigned},
        ToJsonCase{"UInt16", Variant(uint16_t{65535}), "65535", NumberClass::Unsigned},
        ToJsonCase{"UInt32", Variant(uint32_t{4294967295u}), "4294967295", NumberClass::Unsigned},
        ToJsonCase{"UInt64", Variant(uint64_t{18446744073709551615u}), "\"18446744073709551615\""},
        ToJsonCase{"Float widened exactly", Variant(0.1f), "0.10000000149011612",
                   NumberClass::Float},
        ToJsonCase{"Float NaN", Variant(std::numeric_limits<float>::quiet_NaN()), "null"},
        ToJsonCase{"Float infinite", Variant(std::numeric_limits<float>::infinity()), "null"},
        ToJsonCase{"Double", Variant(2.5), "2.5", NumberClass::Float},
        ToJsonCase{"Double integral", Variant(3.0), "3.0", NumberClass::Float},
        ToJsonCase{"Double NaN", Variant(std::nan("")), "null"},
        ToJsonCase{"Double infinite", Variant(-std::numeric_limits<double>::infinity()), "null"},
        ToJsonCase{"String", Variant("hello"), "\"hello\""},
        ToJsonCase{"null String", null_string(), "\"\""},
        ToJsonCase{"invalid UTF-8 String",
                   Variant(std::string("a\xFF"
                                       "b")),
                   "\"a\xEF\xBF\xBD"
                   "b\""},
        ToJsonCase{"empty", Variant(), "null"},
        ToJsonCase{"DateTime", Variant(uastack::DateTime::now()), "null"},
        ToJsonCase{"NodeId", Variant(NodeId::numeric(0, 85)), "null"},
        ToJsonCase{"StatusCode", Variant(uastack::StatusCode{0}), "null"},
        ToJsonCase{"LocalizedText", Variant(uastack::LocalizedText::from_text("x")), "null"},
        ToJsonCase{"ByteString", Variant(uastack::ByteString::from_text("x")), "null"},
        ToJsonCase{"Guid", Variant(uastack::Guid{}), "null"},
        ToJsonCase{"nested DataValue", Variant(uastack::DataValue(Variant(1.0))), "null"},
        ToJsonCase{"Int32 array", Variant(std::vector<int32_t>{1, 2, 3}), "null"},
        ToJsonCase{"String array", Variant(std::vector<uastack::UaString>{"a"}), "null"}));

// What a read gives, written back, is the value read: also each 64-bit type's edges and 2^53 + 1.
TEST(VariantToJsonTest, ReadsBackAsTheSameValue) {
    // The 64-bit cases prove that the text variant_to_json emits is read back by the decimal-text
    // path. 9007199254740993 survives the round trip, where a double would have turned it into
    // 9007199254740992.
    const std::pair<Variant, const char*> cases[] = {
        {Variant(std::numeric_limits<int64_t>::min()), "Int64"},
        {Variant(std::numeric_limits<int64_t>::max()), "Int64"},
        {Variant(int64_t{9007199254740993}), "Int64"},
        {Variant(int64_t{-1}), "Int64"},
        {Variant(std::numeric_limits<uint64_t>::max()), "UInt64"},
        {Variant(uint64_t{9007199254740993}), "UInt64"},
        {Variant(uint64_t{0}), "UInt64"},
        {Variant(std::numeric_limits<int32_t>::min()), "Int32"},
        {Variant(std::numeric_limits<uint32_t>::max()), "UInt32"},
        {Variant(int16_t{-32768}), "Int16"},
        {Variant(uint16_t{65535}), "UInt16"},
    };
    for (const auto& [variant, data_type] : cases) {
        const Json json = variant_to_json(variant);
        auto back = json_to_variant(json, data_type);
        ASSERT_TRUE(back.ok()) << json.dump() << " as " << data_type << ": " << back.error();
        EXPECT_EQ(*back, variant) << json.dump() << " as " << data_type;
    }
}

// ---------------------------------------------------------------------------------------------
// Data-type names

TEST(DataTypeFromNodeIdTest, NamesTheBuiltInTypesAndNothingElse) {
    const char* names[] = {"Boolean", "SByte",  "Byte",  "Int16",  "UInt16", "Int32",   "UInt32",
                           "Int64",   "UInt64", "Float", "Double", "String", "DateTime"};
    // Numeric ids 1 to 13 in namespace 0 map in order onto names; the id is 1-based, hence
    // names[id - 1].
    for (uint32_t id = 1; id <= 13; ++id) {
        EXPECT_EQ(data_type_from_node_id(NodeId::numeric(0, id)), names[id - 1]) << id;
    }
    // Every other id gives Unknown: 0 and 14 just outside the mapped run, 24 and 26, the same
    // numbers in namespace 2, and string or Guid ids even in namespace 0.
    for (const auto& other :
         {NodeId::numeric(0, 0), NodeId::numeric(0, 14), NodeId::numeric(0, 24),
          NodeId::numeric(0, 26), NodeId::numeric(2, 11), NodeId::numeric(2, 3001),
          NodeId::string(0, "11"), NodeId::guid(0, uastack::Guid{})}) {
        EXPECT_EQ(data_type_from_node_id(other), "Unknown") << uastack::to_string(other);
    }
}

// The names browse produces convert back by the same rules when written.
TEST(DataTypeFromNodeIdTest, BrowsedNamesSelectTheirConversions) {
    // Id 6 names Int32, so -1 converts to Int32. Id 3 names Byte, which has no typed conversion,
    // so 1 becomes Double 1.0.
    auto int32 = json_to_variant(Json(-1), data_type_from_node_id(NodeId::numeric(0, 6)));
    ASSERT_TRUE(int32.ok());
    EXPECT_EQ(*int32, Variant(int32_t{-1}));
    auto byte = json_to_variant(Json(1), data_type_from_node_id(NodeId::numeric(0, 3)));
    ASSERT_TRUE(byte.ok());
    EXPECT_EQ(*byte, Variant(1.0));
}

// ---------------------------------------------------------------------------------------------
// Texts

TEST(TextTest, QuotesComplaintListsWithEscapes) {
    using zq_opcua::opcua_client::detail::quoted_list;
    EXPECT_EQ(quoted_list({}), "[]");
    EXPECT_EQ(quoted_list({"one"}), "[\"one\"]");
    EXPECT_EQ(quoted_list({"a \"b\"", "c\\d", "line\nnext\ttab\x01"}),
              "[\"a \\\"b\\\"\", \"c\\\\d\", \"line\\nnext\\ttab\\u{1}\"]");
}

TEST(TextTest, ChecksUtf8) {
    using zq_opcua::opcua_client::detail::is_valid_utf8;
    // Empty text is valid, and the second case mixes ASCII with three- and four-byte sequences to
    // cover every accepted length.
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("/tmp/quorvane-pki \xE2\x80\x94 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xE2\x80"));          // cut short
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
}

TEST(NowMsTest, IsUnixMilliseconds) {
    // The reference time is read before now_ms, so now_ms should be no smaller; the +1 allows for
    // the two clocks truncating to milliseconds at different moments.
    auto before = static_cast<uint64_t>(uastack::DateTime::now().to_unix_ms());
    auto now = now_ms();
    EXPECT_GE(now + 1, before);
    // The lower bound rules out a count in seconds or from a zero start, which would be orders of
    // magnitude smaller.
    EXPECT_GT(now, uint64_t{1'600'000'000'000});
}

}  // namespace
