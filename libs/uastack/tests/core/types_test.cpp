/*
 * Checks the core value types against fixed expectations: status codes are rendered as names and
 * diagnostics and sorted by severity, node ids are printed in their text form and compared, null
 * strings are kept apart from empty ones, Variant tags its contents, and DateTime converts to and
 * from Unix milliseconds. Each test builds values directly and compares them with literals, so the
 * tests share no state.
 */
#include "uastack/types.hpp"

#include <gtest/gtest.h>

#include "uastack/node_ids.hpp"
#include "uastack/status_codes.hpp"

namespace uastack {
namespace {

// Each case fixes both text forms. diagnostic() is the name followed by the hex value in
// parentheses. Codes carrying extra low bits get extra names after a comma. A code not in the
// table falls back to its bare hex form in both forms, with no parentheses added.
TEST(StatusCodeTest, TextForms) {
    struct Case {
        uint32_t value;
        const char* name;
        const char* diagnostic;
    };
    const Case cases[] = {
        {0x00000000u, "Good", "Good (0x00000000)"},
        {0x80340000u, "BadNodeIdUnknown", "BadNodeIdUnknown (0x80340000)"},
        {0x800A0000u, "BadTimeout", "BadTimeout (0x800A0000)"},
        {0x00A60000u | 0x480u, "GoodMoreData, Overflow", "GoodMoreData, Overflow (0x00A60480)"},
        {0x80000000u | 0x8000u, "Bad, StructureChanged", "Bad, StructureChanged (0x80008000)"},
        {0x40920000u | 0x500u, "UncertainInitialValue, LimitLow",
         "UncertainInitialValue, LimitLow (0x40920500)"},
        {0x80FF0000u, "0x80FF0000", "0x80FF0000"},
    };
    for (const auto& c : cases) {
        StatusCode code{c.value};
        // Streaming the value with std::hex names the failing code in the same form as the table.
        EXPECT_EQ(code.name(), c.name) << std::hex << c.value;
        EXPECT_EQ(code.diagnostic(), c.diagnostic) << std::hex << c.value;
    }
}

TEST(StatusCodeTest, SeverityAndConstants) {
    EXPECT_TRUE(status::Good.is_good());
    EXPECT_TRUE(status::BadTimeout.is_bad());
    EXPECT_FALSE(status::BadTimeout.is_good());
    EXPECT_TRUE(status::UncertainInitialValue.is_uncertain());
    EXPECT_EQ(status::BadNodeIdUnknown.value, 0x80340000u);
    EXPECT_EQ(status::BadTcpMessageTooLarge.value, 0x80800000u);
    // Only a lower bound, so adding codes to the table keeps this passing.
    EXPECT_GT(status_code_table().size(), 250u);
}

TEST(NodeIdTest, TextForm) {
    Guid guid{0x09094f2e, 0x1234, 0xabcd, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};
    struct Case {
        NodeId id;
        const char* text;
    };
    // Namespace 0 drops the ns= prefix. String ids are printed verbatim even when they contain ';'
    // or '=', so the s= part runs to the end of the text. Opaque ids print as base64, for example
    // "hello" gives aGVsbG8= and the bytes ff 00 give /wA=.
    const Case cases[] = {
        {NodeId::numeric(id::ObjectsFolder), "i=85"},
        {NodeId::numeric(3, 1001), "ns=3;i=1001"},
        {NodeId::string(1, "Reactor.Level"), "ns=1;s=Reactor.Level"},
        {NodeId::string(1, "a;b=c"), "ns=1;s=a;b=c"},
        {NodeId::guid(2, guid), "ns=2;g=09094f2e-1234-abcd-0102-030405060708"},
        {NodeId::opaque(1, ByteString::from_text("hello")), "ns=1;b=aGVsbG8="},
        {NodeId::opaque(0, ByteString(std::vector<uint8_t>{0xff, 0x00})), "b=/wA="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(c.id), c.text);
    }
}

TEST(NodeIdTest, NullAndOrdering) {
    EXPECT_TRUE(NodeId().is_null());
    EXPECT_FALSE(NodeId::numeric(1, 0).is_null());
    // The identifier type is part of identity, so numeric 1 and string "1" never compare equal.
    EXPECT_NE(NodeId::numeric(0, 1), NodeId::string(0, "1"));
    EXPECT_LT(NodeId::numeric(0, 1), NodeId::numeric(0, 2));
    // Equal ids must hash equal for NodeId to serve as a key in hashed containers.
    EXPECT_EQ(std::hash<NodeId>{}(NodeId::string(1, "x")),
              std::hash<NodeId>{}(NodeId::string(1, "x")));
}

TEST(UaStringTest, NullDistinctFromEmpty) {
    UaString null_string;
    UaString empty("");
    EXPECT_TRUE(null_string.is_null());
    EXPECT_FALSE(empty.is_null());
    EXPECT_NE(null_string, empty);
    // A null string still reads back as "", so only is_null() tells null from empty.
    EXPECT_EQ(null_string.str(), "");
    EXPECT_EQ(UaString(std::string("abc")), UaString("abc"));
    // ByteString keeps the same split: default-constructed is null, and an empty vector is not.
    EXPECT_NE(ByteString(), ByteString(std::vector<uint8_t>{}));
}

// Variant keeps the exact builtin type. A 5 stored as Int32 differs from a 5 stored as UInt32, and
// get_if for the other type yields nullptr instead of converting.
TEST(VariantTest, KeepsTypesApart) {
    Variant i32(int32_t{5});
    Variant u32(uint32_t{5});
    EXPECT_NE(i32, u32);
    EXPECT_EQ(i32.type(), BuiltinType::Int32);
    EXPECT_EQ(u32.type(), BuiltinType::UInt32);
    EXPECT_TRUE(i32.is_scalar());
    ASSERT_NE(i32.get_if<int32_t>(), nullptr);
    EXPECT_EQ(*i32.get_if<int32_t>(), 5);
    EXPECT_EQ(i32.get_if<uint32_t>(), nullptr);

    // A string literal is stored as String.
    Variant text("abc");
    EXPECT_EQ(text.type(), BuiltinType::String);
    Variant array(std::vector<double>{1.0, 2.0});
    EXPECT_TRUE(array.is_array());
    // For arrays, type() reports the element type, and is_array() carries the shape.
    EXPECT_EQ(array.type(), BuiltinType::Double);
    EXPECT_EQ(array.array_length(), 2u);
    EXPECT_TRUE(Variant().is_empty());
    EXPECT_EQ(Variant().type(), BuiltinType::Null);

    // A DataValue can sit inside a Variant, and copying the outer Variant keeps it equal.
    Variant nested(DataValue(Variant(2.5)));
    EXPECT_EQ(nested.type(), BuiltinType::DataValue);
    ASSERT_NE(nested.get_if<DataValue>(), nullptr);
    EXPECT_EQ(nested.get_if<DataValue>()->value, Variant(2.5));
    Variant copy = nested;
    EXPECT_EQ(copy, nested);

    Variant variants(std::vector<Variant>{Variant(true), Variant("x")});
    EXPECT_EQ(variants.type(), BuiltinType::Variant);
}

TEST(DateTimeTest, UnixConversion) {
    // from_unix_ms(0) must land exactly on unix_epoch_ticks, and other millisecond values
    // round-trip through to_unix_ms unchanged.
    EXPECT_EQ(DateTime::from_unix_ms(0).ticks, DateTime::unix_epoch_ticks);
    EXPECT_EQ(DateTime::from_unix_ms(1234).to_unix_ms(), 1234);
    EXPECT_GT(DateTime::now().to_unix_ms(), 1600000000000LL);
}

}  // namespace
}  // namespace uastack
