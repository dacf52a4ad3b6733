/*
 * Tests for the binary encoding and the message codec. Fixed cases check the exact bytes of
 * NodeIds, strings, LocalizedText, DataValue and Variant. Round trips cover every built-in type
 * inside a Variant and every message alternative of AnyMessage. The decoder must refuse lengths
 * beyond the input or the limits, nesting beyond the depth limit, and decoded memory beyond its
 * bound. It must also ask a DecodeBudget in steps while decoding a message and stop part-way once
 * the budget refuses.
 */
#include "uastack/encoding/binary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "uastack/encoding/message_codec.hpp"
#include "uastack/messages.hpp"
#include "uastack/node_ids.hpp"
#include "uastack/status_codes.hpp"

namespace uastack {
namespace {

using Bytes = std::vector<uint8_t>;

// Encodes and then decodes into a value-initialized T. It expects Good and no bytes left over, so
// a decoder that stops short or an encoder that writes extra bytes fails here. It returns the
// decoded value for the caller to compare.
template <class T>
T round_trip(const T& value) {
    auto bytes = encode_to_bytes(value);
    T decoded{};
    BinaryReader r(bytes);
    EXPECT_EQ(decode(r, decoded), status::Good);
    EXPECT_EQ(r.remaining(), 0u);
    return decoded;
}

// Decodes with the given limits, the defaults unless passed, and returns only the status.
template <class T>
StatusCode decode_status(const Bytes& bytes, const DecodeLimits& limits = {}) {
    T value{};
    BinaryReader r(bytes, limits);
    return decode(r, value);
}

// Known byte sequences, several of them the worked examples of the binary encoding.
TEST(BinaryKnownBytesTest, NodeIdForms) {
    struct Case {
        NodeId id;
        Bytes bytes;
    };
    // Each case pairs an id with its expected bytes. Both the encoding and a round trip are
    // checked, labelled with the id's text form.
    const Case cases[] = {
        {NodeId(0, 72u), {0x00, 0x48}},
        {NodeId(5, 1025u), {0x01, 0x05, 0x01, 0x04}},
        {NodeId(0, 256u), {0x01, 0x00, 0x00, 0x01}},
        {NodeId(256, 1u), {0x02, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}},
        {NodeId(0, 0x10000u), {0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
        {NodeId(1, std::string("Hot\xe6\xb0\xb4")),
         {0x03, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x48, 0x6F, 0x74, 0xE6, 0xB0, 0xB4}},
        {NodeId(4, *Guid::parse("72962B91-FA75-4AE6-8D28-B404DC7DAF63")),
         {0x04, 0x04, 0x00, 0x91, 0x2B, 0x96, 0x72, 0x75, 0xFA, 0xE6, 0x4A, 0x8D, 0x28, 0xB4, 0x04,
          0xDC, 0x7D, 0xAF, 0x63}},
        {NodeId(2, ByteString(Bytes{0xAA, 0xBB})),
         {0x05, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_to_bytes(c.id), c.bytes) << to_string(c.id);
        EXPECT_EQ(round_trip(c.id), c.id) << to_string(c.id);
    }
}

TEST(BinaryKnownBytesTest, ExpandedNodeIdFlags) {
    // A NodeId with a namespace URI and a server index. Both follow the NodeId's own bytes.
    ExpandedNodeId id(NodeId(0, 72u), UaString("urn:x"), 2);
    Bytes expected = {0xC0, 0x48, 0x05, 0x00, 0x00, 0x00, 'u', 'r',
                      'n',  ':',  'x',  0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(encode_to_bytes(id), expected);
    EXPECT_EQ(round_trip(id), id);
    // The flags are not allowed on a plain NodeId.
    EXPECT_EQ(decode_status<NodeId>({0x80, 0x48}), status::BadDecodingError);
}

TEST(BinaryKnownBytesTest, StringNullEmptyAndText) {
    // Null and empty encode differently. The round trips below show that the two stay distinct for
    // UaString and for ByteString.
    EXPECT_EQ(encode_to_bytes(UaString()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(encode_to_bytes(UaString("")), (Bytes{0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(encode_to_bytes(UaString("ab")), (Bytes{0x02, 0x00, 0x00, 0x00, 'a', 'b'}));
    EXPECT_TRUE(round_trip(UaString()).is_null());
    EXPECT_FALSE(round_trip(UaString("")).is_null());
    EXPECT_TRUE(round_trip(ByteString()).is_null());
    EXPECT_FALSE(round_trip(ByteString(Bytes{})).is_null());
}

TEST(BinaryKnownBytesTest, LocalizedTextMask) {
    // An empty LocalizedText is a single mask byte. Text alone, or locale and text, add
    // length-prefixed strings after it.
    EXPECT_EQ(encode_to_bytes(LocalizedText()), (Bytes{0x00}));
    EXPECT_EQ(encode_to_bytes(LocalizedText::from_text("a")),
              (Bytes{0x02, 0x01, 0x00, 0x00, 0x00, 'a'}));
    EXPECT_EQ(encode_to_bytes(LocalizedText("en", "a")),
              (Bytes{0x03, 0x02, 0x00, 0x00, 0x00, 'e', 'n', 0x01, 0x00, 0x00, 0x00, 'a'}));
    // A locale with a null text must come back unchanged.
    EXPECT_EQ(round_trip(LocalizedText("en", UaString())), LocalizedText("en", UaString()));
}

TEST(BinaryKnownBytesTest, DataValueMask) {
    DataValue dv(Variant(int32_t{7}));
    dv.source_timestamp = DateTime{1};
    dv.server_picoseconds = 3;
    // mask 0x25: value, source timestamp, server picoseconds.
    Bytes expected = {0x25, 0x06, 0x07, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x00};
    EXPECT_EQ(encode_to_bytes(dv), expected);
    EXPECT_EQ(round_trip(dv), dv);

    DataValue status_only;
    status_only.status = status::BadNodeIdUnknown;
    // A DataValue with only a status is the mask followed by the four-byte status code.
    EXPECT_EQ(encode_to_bytes(status_only), (Bytes{0x02, 0x00, 0x00, 0x34, 0x80}));
    EXPECT_EQ(encode_to_bytes(DataValue()), (Bytes{0x00}));
}

TEST(BinaryKnownBytesTest, VariantScalarsAndArrays) {
    // An empty Variant is a single zero byte.
    EXPECT_EQ(encode_to_bytes(Variant()), (Bytes{0x00}));
    EXPECT_EQ(encode_to_bytes(Variant(true)), (Bytes{0x01, 0x01}));
    EXPECT_EQ(encode_to_bytes(Variant(uint16_t{0x1234})), (Bytes{0x05, 0x34, 0x12}));
    // An array adds a four-byte element count before the elements.
    EXPECT_EQ(encode_to_bytes(Variant(std::vector<int32_t>{1, 2})),
              (Bytes{0x86, 0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0}));
    // A 2x2 Int32 matrix: mask 0xC6, four elements, then the dimensions array.
    auto matrix = Variant::matrix(std::vector<int32_t>{1, 2, 3, 4}, {2, 2});
    Bytes expected = {0xC6, 0x04, 0, 0, 0,    1, 0, 0, 0,    2, 0, 0, 0,    3, 0, 0, 0,
                      4,    0,    0, 0, 0x02, 0, 0, 0, 0x02, 0, 0, 0, 0x02, 0, 0, 0};
    EXPECT_EQ(encode_to_bytes(matrix), expected);
    EXPECT_EQ(round_trip(matrix), matrix);
    // Dimensions that disagree with the element count.
    expected[25] = 0x03;
    EXPECT_EQ(decode_status<Variant>(expected), status::BadDecodingError);
}

// One value per built-in type. The list includes nested DiagnosticInfo and DataValue, an opaque
// and a decoded ExtensionObject, and arrays with null, empty and nested elements. SCOPED_TRACE
// labels each failure with the type name.
TEST(BinaryRoundTripTest, EveryBuiltinInAVariant) {
    DiagnosticInfo inner;
    inner.additional_info = UaString("inner");
    DiagnosticInfo diag;
    diag.symbolic_id = 1;
    diag.namespace_uri = 2;
    diag.locale = 3;
    diag.localized_text = 4;
    diag.inner_status_code = status::BadTimeout;
    diag.inner_diagnostic_info = std::make_shared<DiagnosticInfo>(inner);

    ExtensionObject opaque;
    opaque.type_id = NodeId(2, 5001u);
    opaque.encoding = ExtensionObjectEncoding::ByteString;
    opaque.body = ByteString(Bytes{1, 2, 3});

    DataValue nested(Variant(1.5));
    nested.status = status::UncertainInitialValue;

    const Variant values[] = {
        Variant(true),
        Variant(int8_t{-3}),
        Variant(uint8_t{200}),
        Variant(int16_t{-300}),
        Variant(uint16_t{60000}),
        Variant(int32_t{-70000}),
        Variant(uint32_t{4000000000u}),
        Variant(int64_t{-1} << 40),
        Variant(uint64_t{1} << 63),
        Variant(1.25f),
        Variant(-2.5),
        Variant("text"),
        Variant(UaString()),
        Variant(DateTime{132000000000000000LL}),
        Variant(*Guid::parse("72962b91-fa75-4ae6-8d28-b404dc7daf63")),
        Variant(ByteString(Bytes{0, 1})),
        Variant(XmlElement{UaString("<a/>")}),
        Variant(NodeId::string(1, "Reactor.Level")),
        Variant(ExpandedNodeId(NodeId(0, 85u), UaString("urn:a"), 0)),
        Variant(status::BadNodeIdUnknown),
        Variant(QualifiedName(1, "Name")),
        Variant(LocalizedText("en", "Text")),
        Variant(opaque),
        Variant(ExtensionObject::from(BuildInfo{.product_uri = "urn:p",
                                                .manufacturer_name = "m",
                                                .product_name = "p",
                                                .software_version = "1",
                                                .build_number = "2",
                                                .build_date = DateTime{5}})),
        Variant(nested),
        Variant(diag),
        Variant(std::vector<bool>{true, false, true}),
        Variant(std::vector<UaString>{UaString("a"), UaString(), UaString("")}),
        Variant(std::vector<Variant>{Variant(1.0), Variant("x"),
                                     Variant(std::vector<Variant>{Variant(int32_t{1})})}),
        Variant(std::vector<DataValue>{nested, DataValue()}),
        Variant(std::vector<LocalizedText>{LocalizedText::from_text("t")}),
    };
    for (const auto& v : values) {
        SCOPED_TRACE(builtin_type_name(v.type()));
        EXPECT_EQ(round_trip(v), v);
    }
}

TEST(BinaryRoundTripTest, ExtensionObjectKnownBodyIsDecoded) {
    UserNameIdentityToken token;
    token.policy_id = "USERNAME";
    token.user_name = "operator";
    token.password = ByteString::from_text("secret");
    // A known body gets the type id of its default binary encoding.
    auto eo = ExtensionObject::from(token);
    EXPECT_EQ(eo.type_id, NodeId(0, id::UserNameIdentityToken_Encoding_DefaultBinary));
    auto decoded = round_trip(eo);
    // After the round trip the body is available in its typed form. Asking for another type gives
    // null.
    ASSERT_NE(decoded.get_if<UserNameIdentityToken>(), nullptr);
    EXPECT_EQ(*decoded.get_if<UserNameIdentityToken>(), token);
    EXPECT_EQ(decoded.get_if<AnonymousIdentityToken>(), nullptr);

    // An unknown type stays opaque and re-encodes to the same bytes.
    Bytes unknown = {0x01, 0x02, 0x39, 0x30, 0x01, 0x02, 0x00, 0x00, 0x00, 0xAB, 0xCD};
    // A body of an unknown type is kept as raw bytes with no decoded form. It re-encodes to
    // exactly the input.
    ExtensionObject opaque;
    BinaryReader r(unknown);
    ASSERT_EQ(decode(r, opaque), status::Good);
    EXPECT_EQ(opaque.decoded, nullptr);
    EXPECT_EQ(opaque.body, ByteString(Bytes{0xAB, 0xCD}));
    EXPECT_EQ(encode_to_bytes(opaque), unknown);
}

TEST(BinaryRoundTripTest, NullArrayDecodesAsEmpty) {
    Bytes null_array = {0xFF, 0xFF, 0xFF, 0xFF};
    // The vector starts non-empty to show that decoding a null array replaces earlier content.
    std::vector<int32_t> values{1};
    BinaryReader r(null_array);
    EXPECT_EQ(decode(r, values), status::Good);
    EXPECT_TRUE(values.empty());
}

// Every message type survives encode -> decode_message, default and with content.
TEST(MessageCodecTest, EveryMessageRoundTrips) {
    // Checks that the decoded message holds the same alternative and compares equal to the
    // original.
    auto check = [](const AnyMessage& message) {
        auto bytes = encode_message(message);
        auto decoded = decode_message(bytes);
        ASSERT_TRUE(decoded.ok()) << message_type_name(message) << " " << decoded.error().name();
        EXPECT_EQ(decoded->index(), message.index());
        EXPECT_TRUE(*decoded == message) << message_type_name(message);
    };
    // Expands over every alternative index of AnyMessage and checks each default-constructed
    // message. Any alternative added to AnyMessage is covered without editing this test.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (check(AnyMessage(std::in_place_index<I>)), ...);
    }
    (std::make_index_sequence<std::variant_size_v<AnyMessage>>{});

    ReadRequest read;
    read.request_header.authentication_token = NodeId(0, ByteString(Bytes{1, 2, 3}));
    read.request_header.timestamp = DateTime::now();
    read.request_header.request_handle = 42;
    read.max_age = 100;
    read.timestamps_to_return = TimestampsToReturn::Both;
    ReadValueId item;
    item.node_id = NodeId::string(1, "Reactor.Level");
    item.attribute_id = static_cast<uint32_t>(AttributeId::Value);
    read.nodes_to_read.push_back(item);
    check(read);
    // request_handle reads the handle from the request header.
    EXPECT_EQ(request_handle(read), 42u);

    BrowseResponse browse;
    BrowseResult result;
    result.status_code = status::Good;
    result.continuation_point = ByteString(Bytes{9});
    ReferenceDescription reference;
    reference.reference_type_id = NodeId(0, id::Organizes);
    reference.is_forward = true;
    reference.node_id = ExpandedNodeId(NodeId(1, 7u));
    reference.browse_name = QualifiedName(1, "Seven");
    reference.display_name = LocalizedText::from_text("Seven");
    reference.node_class = NodeClass::Variable;
    reference.type_definition = ExpandedNodeId(NodeId(0, id::BaseDataVariableType));
    result.references.push_back(reference);
    browse.results.push_back(result);
    check(browse);

    // An encoded message starts with its type id as a NodeId. Bytes 2 and 3 hold the numeric id,
    // low byte first.
    auto bytes = encode_message(read);
    EXPECT_EQ(bytes[0], 0x01);  // four-byte NodeId of encoding 631
    EXPECT_EQ(bytes[2] | (bytes[3] << 8), static_cast<int>(id::ReadRequest_Encoding_DefaultBinary));
}

TEST(MessageCodecTest, UnknownOrMalformedMessages) {
    // A well-formed but unknown type id.
    Bytes unknown = {0x01, 0x00, 0x0F, 0x27};
    // An unknown type is reported as BadServiceUnsupported, which keeps it apart from the
    // BadDecodingError of a truncated message below.
    auto result = decode_message(unknown);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), status::BadServiceUnsupported);

    auto bytes = encode_message(ReadRequest{});
    // Drops the last byte of a valid message.
    bytes.resize(bytes.size() - 1);
    result = decode_message(bytes);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), status::BadDecodingError);
}

TEST(DecodeLimitsTest, LengthsAreCheckedBeforeAllocating) {
    struct Case {
        const char* what;
        Bytes bytes;
        StatusCode expected;
    };
    // Each byte string is decoded as a Variant with the default limits.
    const Case cases[] = {
        {"string longer than the input",
         {0x0C, 0x10, 0x00, 0x00, 0x00, 'a'},
         status::BadDecodingError},
        {"string beyond the limit",
         {0x0C, 0xFF, 0xFF, 0xFF, 0x7F},
         status::BadEncodingLimitsExceeded},
        {"negative string length", {0x0C, 0xFE, 0xFF, 0xFF, 0xFF}, status::BadDecodingError},
        {"array beyond the limit",
         {0x86, 0xFF, 0xFF, 0xFF, 0x7F},
         status::BadEncodingLimitsExceeded},
        {"array longer than the input",
         {0x86, 0x05, 0x00, 0x00, 0x00, 1, 2, 3, 4},
         status::BadDecodingError},
        {"unknown built-in type", {0x1F}, status::BadDecodingError},
        {"scalar Variant in a Variant", {0x18, 0x00}, status::BadDecodingError},
        {"truncated double", {0x0B, 0x00, 0x00}, status::BadDecodingError},
        {"bad NodeId form", {0x11, 0x07}, status::BadDecodingError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_status<Variant>(c.bytes), c.expected) << c.what;
    }
}

// An array of exactly the limit's length decodes; one element more is beyond the limit, in a
// Variant and in a message's own arrays alike.
TEST(DecodeLimitsTest, AnArrayMayBeAsLongAsTheLimit) {
    DecodeLimits limits;
    limits.max_array_length = 4;
    // A length prefix and `length` elements of `element_size` bytes, after `prefix`.
    auto array = [](Bytes prefix, std::uint8_t length, std::size_t element_size) {
        prefix.insert(prefix.end(), {length, 0x00, 0x00, 0x00});
        prefix.resize(prefix.size() + length * element_size, 0x01);
        return prefix;
    };
    struct Case {
        const char* what;
        std::uint8_t length;
        StatusCode expected;
    };
    const Case cases[] = {
        {"at the limit", 4, status::Good},
        {"one beyond the limit", 5, status::BadEncodingLimitsExceeded},
    };
    // The limit of 4 is checked in three places: a Byte array in a Variant, an Int32 array in a
    // Variant and a bare UInt32 array. Four elements pass and five are refused.
    for (const auto& c : cases) {
        EXPECT_EQ(decode_status<Variant>(array({0x83}, c.length, 1), limits), c.expected)
            << "Byte array in a Variant, " << c.what;
        EXPECT_EQ(decode_status<Variant>(array({0x86}, c.length, 4), limits), c.expected)
            << "Int32 array in a Variant, " << c.what;
        EXPECT_EQ(decode_status<std::vector<std::uint32_t>>(array({}, c.length, 4), limits),
                  c.expected)
            << "UInt32 array, " << c.what;
    }
}

TEST(DecodeLimitsTest, NestingDepthIsLimited) {
    // Variant arrays of one Variant each, 100 levels deep.
    Bytes nested_variants;
    // Each level is the same five-byte header. The final zero byte is an empty Variant that ends
    // the chain.
    for (int i = 0; i < 100; ++i) {
        nested_variants.insert(nested_variants.end(), {0x98, 0x01, 0x00, 0x00, 0x00});
    }
    nested_variants.push_back(0x00);
    EXPECT_EQ(decode_status<Variant>(nested_variants), status::BadEncodingLimitsExceeded);

    // DiagnosticInfo chain.
    Bytes diagnostics(200, 0x40);
    diagnostics.push_back(0x00);
    EXPECT_EQ(decode_status<DiagnosticInfo>(diagnostics), status::BadEncodingLimitsExceeded);

    // DataValue -> Variant -> DataValue ...
    Bytes values;
    for (int i = 0; i < 50; ++i) {
        values.insert(values.end(), {0x01, 0x17});
    }
    values.push_back(0x00);
    EXPECT_EQ(decode_status<DataValue>(values), status::BadEncodingLimitsExceeded);

    // Within the limit it decodes.
    DecodeLimits deep;
    deep.max_nesting_depth = 300;
    EXPECT_EQ(decode_status<DiagnosticInfo>(diagnostics, deep), status::Good);
}

TEST(DecodeLimitsTest, DecodedMemoryIsBounded) {
    // 1000 null Variants take 1000 bytes on the wire but far more in memory.
    Bytes many = {0x98, 0xE8, 0x03, 0x00, 0x00};
    many.resize(many.size() + 1000, 0x00);
    DecodeLimits small;
    // Only the 4096-byte memory bound refuses this input; the default limits accept it.
    small.max_decoded_bytes = 4096;
    EXPECT_EQ(decode_status<Variant>(many, small), status::BadEncodingLimitsExceeded);
    EXPECT_EQ(decode_status<Variant>(many), status::Good);
}

}  // namespace
}  // namespace uastack

namespace uastack {
namespace {

// Grants up to `limit` bytes and remembers the most it was asked for.
class TestBudget final : public DecodeBudget {
  public:
    // `limit` is the most one request may ask for; SIZE_MAX grants everything.
    explicit TestBudget(std::size_t limit) : limit_(limit) {}
    // Records the largest single request and the number of requests, and grants only requests up
    // to the limit.
    bool may_hold(std::size_t bytes) override {
        largest_asked = std::max(largest_asked, bytes);
        ++asks;
        return bytes <= limit_;
    }
    std::size_t largest_asked = 0;
    std::size_t asks = 0;

  private:
    std::size_t limit_;
};

// Builds `paths` copies of one path, each with `elements` copies of one element, whose target name
// is `name_length` letters n.
TranslateBrowsePathsToNodeIdsRequest translate_request(std::size_t paths, std::size_t elements,
                                                       std::size_t name_length) {
    TranslateBrowsePathsToNodeIdsRequest request;
    BrowsePath path;
    path.starting_node = NodeId::numeric(id::ObjectsFolder);
    RelativePathElement element;
    element.reference_type_id = NodeId::numeric(id::HierarchicalReferences);
    element.include_subtypes = true;
    element.target_name = QualifiedName(1, std::string(name_length, 'n'));
    path.relative_path.elements.assign(elements, element);
    request.browse_paths.assign(paths, path);
    return request;
}

// What a decoded translate request allocates: its vectors' and texts' blocks, and how many.
struct Allocated {
    std::size_t bytes = 0;
    std::size_t blocks = 0;
    // An empty vector owns no block, so it adds nothing.
    void vector(std::size_t capacity, std::size_t element_size) {
        if (capacity > 0) {
            bytes += capacity * element_size;
            ++blocks;
        }
    }
    // Only strings whose capacity exceeds a default string's, that is, strings not held in place,
    // count as a block. The block is counted as capacity plus one for the terminator.
    void text(const std::string& text) {
        if (text.capacity() > std::string().capacity()) {
            bytes += text.capacity() + 1;
            ++blocks;
        }
    }
};

// Sums the outer paths vector, each path's elements vector and each element's target name, as the
// decoded request really holds them.
Allocated allocated_by(const TranslateBrowsePathsToNodeIdsRequest& request) {
    Allocated out;
    out.vector(request.browse_paths.capacity(), sizeof(BrowsePath));
    for (const auto& path : request.browse_paths) {
        out.vector(path.relative_path.elements.capacity(), sizeof(RelativePathElement));
        for (const auto& element : path.relative_path.elements) {
            out.text(element.target_name.name.str());
        }
    }
    return out;
}

// What the reader counts is what the decoded form allocates: element objects and texts beyond
// what a string holds in place, not their bytes on the wire (a few bytes each) alone.
TEST(DecodeBudgetTest, CountIsWhatTheDecodedFormAllocates) {
    struct Case {
        std::size_t paths;
        std::size_t elements;
        std::size_t name_length;
    };
    const Case cases[] = {
        {2000, 10, 3},   // texts held in place
        {2000, 10, 40},  // each text a block of its own
        {50, 400, 300},
        {1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.paths << " x " << c.elements << " x " << c.name_length);
        // Decodes through the budget overload, which reports the bytes it counted in `counted`.
        const Bytes bytes = encode_message(translate_request(c.paths, c.elements, c.name_length));
        TestBudget budget(SIZE_MAX);
        std::size_t counted = 0;
        auto decoded = decode_message(bytes, {}, budget, counted);
        ASSERT_TRUE(decoded);
        const auto* request = std::get_if<TranslateBrowsePathsToNodeIdsRequest>(&*decoded);
        ASSERT_NE(request, nullptr);
        const Allocated real = allocated_by(*request);
        EXPECT_GE(counted, real.bytes);
        // What is counted may exceed the real allocations by at most two heap-block overheads per
        // block plus 1024 bytes.
        EXPECT_LE(counted, real.bytes + 2 * kHeapBlockOverhead * real.blocks + 1024);
        // The budget was asked for all of it, in steps rather than once per allocation.
        EXPECT_GE(budget.largest_asked, counted);
        // The budget is asked in steps of roughly 32 KiB. For example, 1 MiB counted allows at
        // most 32 + 2 = 34 requests.
        EXPECT_LE(budget.asks, counted / (32 * 1024) + 2);
    }
}

// A request the budget cannot hold is refused part-way: the reader asks for no more than the
// refused step, instead of decoding it whole and being refused afterwards.
TEST(DecodeBudgetTest, RefusalStopsTheDecodingPartWay) {
    // 2000 paths of 20 elements with 40-letter names. Decoding it with an unlimited budget
    // measures what it needs, which must be above 4 MiB.
    const Bytes bytes = encode_message(translate_request(2000, 20, 40));
    TestBudget whole(SIZE_MAX);
    std::size_t needed = 0;
    ASSERT_TRUE(decode_message(bytes, {}, whole, needed));
    ASSERT_GT(needed, 4u * 1024 * 1024);

    struct Case {
        std::size_t limit;
    };
    // Limits range from nothing at all to one byte short of the whole. Every one of them must
    // refuse with BadEncodingLimitsExceeded.
    for (const Case c : {Case{0}, Case{100 * 1024}, Case{needed / 4}, Case{needed - 1}}) {
        SCOPED_TRACE(c.limit);
        TestBudget budget(c.limit);
        std::size_t counted = 0;
        auto decoded = decode_message(bytes, {}, budget, counted);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), status::BadEncodingLimitsExceeded);
        // One step beyond the limit, and one allocation (the largest is the paths' array)
        // beyond that at most; the whole request needs far more.
        EXPECT_LE(budget.largest_asked,
                  c.limit + 64 * 1024 + 2000 * sizeof(BrowsePath) + kHeapBlockOverhead);
    }
}

}  // namespace
}  // namespace uastack
