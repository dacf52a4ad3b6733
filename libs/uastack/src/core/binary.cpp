/*
 * Encodes and decodes the built-in types of the OPC UA binary encoding over BinaryWriter and
 * BinaryReader. Decoders check each declared length against its configured maximum and against the
 * bytes left before reading or allocating, and they charge the reader for heap blocks they create.
 * Recursive types (ExtensionObject, DataValue, Variant, DiagnosticInfo) first call enter() and
 * release the level through DepthGuard on every return, which bounds nesting depth. Each decoder
 * resets its output before filling it and propagates the first failing status through UA_TRY.
 * Where a mask lists optional fields, encoder and decoder use the same field order.
 */
#include "uastack/encoding/binary.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "ua_try.hpp"
#include "uastack/status_codes.hpp"

namespace uastack {

namespace {

// Releases one nesting level when a decoder returns.
class DepthGuard {
  public:
    // Constructed only after enter() has succeeded, so each leave() matches exactly one counted
    // level.
    explicit DepthGuard(BinaryReader& r) : r_(r) {}
    ~DepthGuard() { r_.leave(); }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

  private:
    BinaryReader& r_;
};

// -1 (null) and 0 (empty) pass. The configured limit is checked before the bytes left, so an
// oversized length reports BadEncodingLimitsExceeded; a length of 10 with 6 bytes left is
// BadDecodingError.
StatusCode read_length(BinaryReader& r, std::size_t limit, int32_t& length) {
    UA_TRY(r.read(length));
    if (length < -1) {
        return status::BadDecodingError;
    }
    if (length > 0 && static_cast<std::size_t>(length) > limit) {
        return status::BadEncodingLimitsExceeded;
    }
    if (length > 0 && static_cast<std::size_t>(length) > r.remaining()) {
        return status::BadDecodingError;
    }
    return status::Good;
}

// Null is written as length -1 with no bytes; an empty non-null value is written as 0, which keeps
// the two apart on the wire.
void encode_length_prefixed(BinaryWriter& w, bool is_null, const void* data, std::size_t size) {
    if (is_null) {
        w.write<int32_t>(-1);
        return;
    }
    w.write(static_cast<int32_t>(size));
    w.write_bytes(static_cast<const uint8_t*>(data), size);
}

// NodeId encoding bytes.
constexpr uint8_t kTwoByte = 0x00;
constexpr uint8_t kFourByte = 0x01;
constexpr uint8_t kNumeric = 0x02;
constexpr uint8_t kString = 0x03;
constexpr uint8_t kGuid = 0x04;
constexpr uint8_t kByteString = 0x05;
// The two high flag bits belong only to ExpandedNodeId; the kind sits in the lower six bits.
constexpr uint8_t kNamespaceUriFlag = 0x80;
constexpr uint8_t kServerIndexFlag = 0x40;

// Picks the smallest numeric form: namespace 0 with id ≤ 255 takes 2 bytes; namespace ≤ 255 with
// id ≤ 65535 takes 4 (ns 2, id 1000 gives 0x01, 0x02, 1000 as UInt16); anything else takes 7.
// flags are ORed into the kind byte.
void encode_node_id(BinaryWriter& w, const NodeId& v, uint8_t flags) {
    switch (v.identifier.index()) {
        case 0: {
            uint32_t n = std::get<0>(v.identifier);
            if (v.namespace_index == 0 && n <= 0xFF) {
                w.write<uint8_t>(kTwoByte | flags);
                w.write(static_cast<uint8_t>(n));
            } else if (v.namespace_index <= 0xFF && n <= 0xFFFF) {
                w.write<uint8_t>(kFourByte | flags);
                w.write(static_cast<uint8_t>(v.namespace_index));
                w.write(static_cast<uint16_t>(n));
            } else {
                w.write<uint8_t>(kNumeric | flags);
                w.write(v.namespace_index);
                w.write(n);
            }
            break;
        }
        case 1: {
            const auto& s = std::get<1>(v.identifier);
            w.write<uint8_t>(kString | flags);
            w.write(v.namespace_index);
            // A string identifier is never written as null, so an empty one goes out as length 0.
            encode_length_prefixed(w, false, s.data(), s.size());
            break;
        }
        case 2:
            w.write<uint8_t>(kGuid | flags);
            w.write(v.namespace_index);
            encode(w, std::get<2>(v.identifier));
            break;
        default:
            w.write<uint8_t>(kByteString | flags);
            w.write(v.namespace_index);
            encode(w, std::get<3>(v.identifier));
            break;
    }
}

// Called after the kind byte has been read; any kind other than the six known ones, including
// leftover flag bits, is a decoding error.
StatusCode decode_node_id_body(BinaryReader& r, uint8_t kind, NodeId& v) {
    switch (kind) {
        case kTwoByte: {
            uint8_t n = 0;
            UA_TRY(r.read(n));
            v = NodeId(0, uint32_t{n});
            return status::Good;
        }
        case kFourByte: {
            uint8_t ns = 0;
            uint16_t n = 0;
            UA_TRY(r.read(ns));
            UA_TRY(r.read(n));
            v = NodeId(ns, uint32_t{n});
            return status::Good;
        }
        case kNumeric: {
            uint16_t ns = 0;
            uint32_t n = 0;
            UA_TRY(r.read(ns));
            UA_TRY(r.read(n));
            v = NodeId(ns, n);
            return status::Good;
        }
        case kString: {
            uint16_t ns = 0;
            UaString s;
            UA_TRY(r.read(ns));
            UA_TRY(decode(r, s));
            v = NodeId(ns, s.str());
            return status::Good;
        }
        case kGuid: {
            uint16_t ns = 0;
            Guid g;
            UA_TRY(r.read(ns));
            UA_TRY(decode(r, g));
            v = NodeId(ns, g);
            return status::Good;
        }
        case kByteString: {
            uint16_t ns = 0;
            ByteString b;
            UA_TRY(r.read(ns));
            UA_TRY(decode(r, b));
            v = NodeId(ns, std::move(b));
            return status::Good;
        }
        default:
            return status::BadDecodingError;
    }
}

}  // namespace

// Fails without incrementing, so a failed enter() needs no matching leave().
StatusCode BinaryReader::enter() {
    if (depth_ >= limits_.max_nesting_depth) {
        return status::BadEncodingLimitsExceeded;
    }
    ++depth_;
    return status::Good;
}

// Null and empty arrays both give a count of 0. A length above max_array_length or above the bytes
// left is refused before any element storage is made.
StatusCode detail::check_array_length(const BinaryReader& r, int32_t length, std::size_t& count) {
    count = 0;
    if (length == -1 || length == 0) {
        return status::Good;
    }
    if (length < -1) {
        return status::BadDecodingError;
    }
    if (static_cast<std::size_t>(length) > r.limits().max_array_length) {
        return status::BadEncodingLimitsExceeded;
    }
    if (static_cast<std::size_t>(length) > r.remaining()) {
        return status::BadDecodingError;
    }
    count = static_cast<std::size_t>(length);
    return status::Good;
}

// ---------------------------------------------------------------------------------------------

void encode(BinaryWriter& w, const UaString& v) {
    // Passes the null state through, so a null UaString and an empty one encode differently.
    encode_length_prefixed(w, v.is_null(), v.str().data(), v.size());
}
void encode(BinaryWriter& w, const DateTime& v) {
    w.write(v.ticks);
}
void encode(BinaryWriter& w, const Guid& v) {
    w.write(v.data1);
    w.write(v.data2);
    w.write(v.data3);
    w.write_bytes(v.data4.data(), v.data4.size());
}
void encode(BinaryWriter& w, const ByteString& v) {
    encode_length_prefixed(w, v.is_null(), v.data(), v.size());
}
void encode(BinaryWriter& w, const XmlElement& v) {
    encode(w, v.value);
}
void encode(BinaryWriter& w, const NodeId& v) {
    encode_node_id(w, v, 0);
}
// The URI flag is set when the URI is non-null and the server-index flag when the index is
// nonzero; the two follow the NodeId body in that order.
void encode(BinaryWriter& w, const ExpandedNodeId& v) {
    uint8_t flags = 0;
    if (!v.namespace_uri.is_null()) {
        flags |= kNamespaceUriFlag;
    }
    if (v.server_index != 0) {
        flags |= kServerIndexFlag;
    }
    encode_node_id(w, v.node_id, flags);
    if (flags & kNamespaceUriFlag) {
        encode(w, v.namespace_uri);
    }
    if (flags & kServerIndexFlag) {
        w.write(v.server_index);
    }
}
void encode(BinaryWriter& w, const StatusCode& v) {
    w.write(v.value);
}
void encode(BinaryWriter& w, const QualifiedName& v) {
    w.write(v.namespace_index);
    encode(w, v.name);
}
void encode(BinaryWriter& w, const LocalizedText& v) {
    // Bit 0x01 marks a locale and 0x02 a text; null parts are omitted entirely.
    uint8_t mask = (v.locale.is_null() ? 0 : 0x01) | (v.text.is_null() ? 0 : 0x02);
    w.write(mask);
    if (mask & 0x01) {
        encode(w, v.locale);
    }
    if (mask & 0x02) {
        encode(w, v.text);
    }
}

void encode(BinaryWriter& w, const ExtensionObject& v) {
    encode(w, v.type_id);
    if (v.decoded) {
        w.write<uint8_t>(1);
        // Reserves an Int32 length and patches it once the body is written: with the placeholder
        // at offset 20 and a 30-byte body, size() is 54 and 54 − 20 − 4 = 30.
        auto length_at = w.size();
        w.write<int32_t>(0);
        v.decoded->encode(w);
        w.patch_u32(length_at, static_cast<uint32_t>(w.size() - length_at - 4));
        return;
    }
    // With no decoded structure, the stored body is written as is under its recorded encoding: 0
    // none, 1 ByteString, 2 XML.
    switch (v.encoding) {
        case ExtensionObjectEncoding::None:
            w.write<uint8_t>(0);
            break;
        case ExtensionObjectEncoding::ByteString:
            w.write<uint8_t>(1);
            encode(w, v.body);
            break;
        case ExtensionObjectEncoding::Xml:
            w.write<uint8_t>(2);
            encode(w, v.body);
            break;
    }
}

void encode(BinaryWriter& w, const DataValue& v) {
    uint8_t mask = 0;
    mask |= v.value ? 0x01 : 0;
    mask |= v.status ? 0x02 : 0;
    mask |= v.source_timestamp ? 0x04 : 0;
    mask |= v.server_timestamp ? 0x08 : 0;
    mask |= v.source_picoseconds ? 0x10 : 0;
    mask |= v.server_picoseconds ? 0x20 : 0;
    // The fields go out in the wire order, not in bit order: each picoseconds value follows its
    // own timestamp.
    w.write(mask);
    if (v.value) {
        encode(w, *v.value);
    }
    if (v.status) {
        encode(w, *v.status);
    }
    if (v.source_timestamp) {
        encode(w, *v.source_timestamp);
    }
    if (v.source_picoseconds) {
        w.write(*v.source_picoseconds);
    }
    if (v.server_timestamp) {
        encode(w, *v.server_timestamp);
    }
    if (v.server_picoseconds) {
        w.write(*v.server_picoseconds);
    }
}

namespace {
void encode_variant_value(BinaryWriter& w, const Box<DataValue>& v) {
    encode(w, *v);
}
void encode_variant_value(BinaryWriter&, const NoScalarVariant&) {}
template <class T>
void encode_variant_value(BinaryWriter& w, const T& v) {
    encode(w, v);
}
}  // namespace

// An empty Variant, or one holding NoScalarVariant, is a single zero byte. Otherwise the low bits
// carry the type id, 0x80 marks an array and 0x40 is set only for an array with a non-empty
// dimension list.
void encode(BinaryWriter& w, const Variant& v) {
    if (v.is_empty() || v.get_if<NoScalarVariant>() != nullptr) {
        w.write<uint8_t>(0);
        return;
    }
    uint8_t mask = static_cast<uint8_t>(v.type());
    bool with_dimensions = v.is_array() && !v.array_dimensions.empty();
    if (v.is_array()) {
        mask |= 0x80;
    }
    if (with_dimensions) {
        mask |= 0x40;
    }
    w.write(mask);
    std::visit(
        [&w](const auto& value) {
            using V = std::decay_t<decltype(value)>;
            if constexpr (!std::is_same_v<V, std::monostate>) {
                encode_variant_value(w, value);
            }
        },
        v.storage());
    // Dimensions follow the values, which is where decode expects them.
    if (with_dimensions) {
        encode(w, v.array_dimensions);
    }
}

void encode(BinaryWriter& w, const DiagnosticInfo& v) {
    uint8_t mask = 0;
    mask |= v.symbolic_id ? 0x01 : 0;
    mask |= v.namespace_uri ? 0x02 : 0;
    mask |= v.localized_text ? 0x04 : 0;
    mask |= v.locale ? 0x08 : 0;
    mask |= v.additional_info ? 0x10 : 0;
    mask |= v.inner_status_code ? 0x20 : 0;
    mask |= v.inner_diagnostic_info ? 0x40 : 0;
    // Locale (0x08) is written before localized text (0x04), the order decode reads them in.
    w.write(mask);
    if (v.symbolic_id) {
        w.write(*v.symbolic_id);
    }
    if (v.namespace_uri) {
        w.write(*v.namespace_uri);
    }
    if (v.locale) {
        w.write(*v.locale);
    }
    if (v.localized_text) {
        w.write(*v.localized_text);
    }
    if (v.additional_info) {
        encode(w, *v.additional_info);
    }
    if (v.inner_status_code) {
        encode(w, *v.inner_status_code);
    }
    if (v.inner_diagnostic_info) {
        encode(w, *v.inner_diagnostic_info);
    }
}

// ---------------------------------------------------------------------------------------------

StatusCode decode(BinaryReader& r, bool& v) {
    uint8_t byte = 0;
    UA_TRY(r.read(byte));
    // Any nonzero byte decodes as true.
    v = byte != 0;
    return status::Good;
}

// Asks the budget for 64 KiB past the current grant, capped at max_decoded_bytes but never below
// what is already decoded. With a cap of 100 KiB and 64 KiB granted, it asks for min(100 KiB, 128
// KiB) = 100 KiB; if that is refused it retries for exactly the decoded amount, and fails only
// when even that is refused.
StatusCode BinaryReader::ask_budget() {
    // A step of this many bytes beyond what is accounted: the budget is asked rarely, and holds
    // at most this much more than the decoded form until its holder settles the account.
    constexpr std::size_t kGrantStep = 64 * 1024;
    const std::size_t stepped =
        std::min(limits_.max_decoded_bytes, std::max(decoded_bytes_, granted_ + kGrantStep));
    if (budget_->may_hold(stepped)) {
        granted_ = stepped;
        return status::Good;
    }
    if (stepped > decoded_bytes_ && budget_->may_hold(decoded_bytes_)) {
        granted_ = decoded_bytes_;
        return status::Good;
    }
    return status::BadEncodingLimitsExceeded;
}

StatusCode decode(BinaryReader& r, UaString& v) {
    int32_t length = 0;
    UA_TRY(read_length(r, r.limits().max_string_length, length));
    if (length == -1) {
        v = UaString();
        return status::Good;
    }
    // A text beyond what the string holds in place takes a block of its own.
    static const std::size_t in_place = std::string().capacity();
    if (static_cast<std::size_t>(length) > in_place) {
        // The extra byte is for the terminator std::string stores after the text.
        UA_TRY(r.charge_allocation(static_cast<std::size_t>(length) + 1));
    }
    std::span<const uint8_t> bytes;
    UA_TRY(r.read_bytes(static_cast<std::size_t>(length), bytes));
    v = UaString(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return status::Good;
}

StatusCode decode(BinaryReader& r, DateTime& v) {
    return r.read(v.ticks);
}

StatusCode decode(BinaryReader& r, Guid& v) {
    UA_TRY(r.read(v.data1));
    UA_TRY(r.read(v.data2));
    UA_TRY(r.read(v.data3));
    std::span<const uint8_t> bytes;
    UA_TRY(r.read_bytes(8, bytes));
    std::memcpy(v.data4.data(), bytes.data(), 8);
    return status::Good;
}

StatusCode decode(BinaryReader& r, ByteString& v) {
    int32_t length = 0;
    UA_TRY(read_length(r, r.limits().max_byte_string_length, length));
    if (length == -1) {
        v = ByteString();
        return status::Good;
    }
    // Every non-null ByteString is charged its full length, since it always needs its own storage.
    UA_TRY(r.charge_allocation(static_cast<std::size_t>(length)));
    std::span<const uint8_t> bytes;
    UA_TRY(r.read_bytes(static_cast<std::size_t>(length), bytes));
    v = ByteString(bytes.data(), bytes.size());
    return status::Good;
}

StatusCode decode(BinaryReader& r, XmlElement& v) {
    return decode(r, v.value);
}

StatusCode decode(BinaryReader& r, NodeId& v) {
    uint8_t kind = 0;
    UA_TRY(r.read(kind));
    // The flag bits are refused here, so a plain NodeId never consumes the URI or server-index
    // fields.
    if (kind & (kNamespaceUriFlag | kServerIndexFlag)) {
        return status::BadDecodingError;  // flags belong to ExpandedNodeId only
    }
    return decode_node_id_body(r, kind, v);
}

StatusCode decode(BinaryReader& r, ExpandedNodeId& v) {
    uint8_t kind = 0;
    UA_TRY(r.read(kind));
    // 0x3F strips both flags; a kind that is still unknown is rejected by the body decoder.
    UA_TRY(decode_node_id_body(r, kind & 0x3F, v.node_id));
    // Cleared first so that fields absent on the wire do not keep values from an earlier use of v.
    v.namespace_uri = UaString();
    v.server_index = 0;
    if (kind & kNamespaceUriFlag) {
        UA_TRY(decode(r, v.namespace_uri));
    }
    if (kind & kServerIndexFlag) {
        UA_TRY(r.read(v.server_index));
    }
    return status::Good;
}

StatusCode decode(BinaryReader& r, StatusCode& v) {
    return r.read(v.value);
}

StatusCode decode(BinaryReader& r, QualifiedName& v) {
    UA_TRY(r.read(v.namespace_index));
    return decode(r, v.name);
}

StatusCode decode(BinaryReader& r, LocalizedText& v) {
    uint8_t mask = 0;
    UA_TRY(r.read(mask));
    v = LocalizedText();
    if (mask & 0x01) {
        UA_TRY(decode(r, v.locale));
    }
    if (mask & 0x02) {
        UA_TRY(decode(r, v.text));
    }
    return status::Good;
}

StatusCode decode(BinaryReader& r, ExtensionObject& v) {
    UA_TRY(r.enter());
    DepthGuard guard(r);
    v = ExtensionObject();
    UA_TRY(decode(r, v.type_id));
    uint8_t encoding = 0;
    UA_TRY(r.read(encoding));
    // Encoding 0 has no body; after resetting v the type id is the only thing kept.
    switch (encoding) {
        case 0:
            return status::Good;
        case 1:
            v.encoding = ExtensionObjectEncoding::ByteString;
            break;
        case 2:
            v.encoding = ExtensionObjectEncoding::Xml;
            break;
        default:
            return status::BadDecodingError;
    }
    int32_t length = 0;
    UA_TRY(read_length(r, r.limits().max_byte_string_length, length));
    // A body length of -1 leaves a null body under the recorded encoding.
    if (length == -1) {
        v.body = ByteString();
        return status::Good;
    }
    std::span<const uint8_t> body;
    UA_TRY(r.read_bytes(static_cast<std::size_t>(length), body));
    // Only ByteString bodies with a numeric type id in namespace 0 and a registered codec are
    // decoded into a structure; the rest are kept as raw bytes.
    if (v.encoding == ExtensionObjectEncoding::ByteString && v.type_id.namespace_index == 0) {
        if (auto id = v.type_id.as_numeric()) {
            if (const StructureCodec* codec = find_structure_codec(*id)) {
                // The nested reader sees only the body bytes, so the codec cannot read past them.
                BinaryReader inner = r.nested(body);
                UA_TRY(codec->decode_body(inner, v.decoded));
                // Charges r with what the nested decode added beyond r's own count, and the raw
                // body is not kept in this case.
                return r.charge(inner.decoded_bytes() - r.decoded_bytes());
            }
        }
    }
    // A raw body is a heap copy of its bytes, charged before it is made.
    UA_TRY(r.charge_allocation(body.size()));
    v.body = ByteString(body.data(), body.size());
    return status::Good;
}

StatusCode decode(BinaryReader& r, DataValue& v) {
    UA_TRY(r.enter());
    DepthGuard guard(r);
    uint8_t mask = 0;
    UA_TRY(r.read(mask));
    v = DataValue();
    if (mask & 0x01) {
        v.value.emplace();
        UA_TRY(decode(r, *v.value));
    }
    if (mask & 0x02) {
        v.status.emplace();
        UA_TRY(decode(r, *v.status));
    }
    if (mask & 0x04) {
        v.source_timestamp.emplace();
        UA_TRY(decode(r, *v.source_timestamp));
    }
    // Source picoseconds (0x10) are read right after the source timestamp and before the server
    // timestamp, matching the encoder's order rather than bit order.
    if (mask & 0x10) {
        v.source_picoseconds.emplace();
        UA_TRY(r.read(*v.source_picoseconds));
    }
    if (mask & 0x08) {
        v.server_timestamp.emplace();
        UA_TRY(decode(r, *v.server_timestamp));
    }
    if (mask & 0x20) {
        v.server_picoseconds.emplace();
        UA_TRY(r.read(*v.server_picoseconds));
    }
    return status::Good;
}

namespace {

using VariantDecoder = StatusCode (*)(BinaryReader&, Variant::Storage&);

// Decodes one storage alternative by index. monostate and NoScalarVariant can never arrive on the
// wire, and the boxed DataValue is charged for its separate block before it is created.
template <std::size_t I>
StatusCode decode_variant_alternative(BinaryReader& r, Variant::Storage& storage) {
    using T = std::variant_alternative_t<I, Variant::Storage>;
    if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, NoScalarVariant>) {
        return status::BadDecodingError;
    } else if constexpr (std::is_same_v<T, Box<DataValue>>) {
        UA_TRY(r.charge_allocation(sizeof(DataValue)));
        auto& box = storage.template emplace<I>();
        return decode(r, *box);
    } else {
        auto& value = storage.template emplace<I>();
        return decode(r, value);
    }
}

// One decoder per storage alternative, indexed as Variant::Storage is (type id for scalars,
// 25 + type id for arrays).
constexpr auto kVariantDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
    // Built at compile time with one entry per Variant::Storage alternative, so the index computed
    // in decode selects the decoder directly.
    return std::array<VariantDecoder, sizeof...(I)>{&decode_variant_alternative<I>...};
}
(std::make_index_sequence<std::variant_size_v<Variant::Storage>>{});

// The element count of a dimension list, or nullopt when a dimension is negative or the product
// overflows.
std::optional<std::size_t> dimensions_product(const std::vector<int32_t>& dims) {
    // An empty list gives 1; a zero dimension makes the product 0 and skips the overflow test for
    // that factor.
    std::size_t product = 1;
    for (int32_t d : dims) {
        if (d < 0) {
            return std::nullopt;
        }
        // Detects overflow before multiplying: product × d would exceed SIZE_MAX exactly when
        // product > SIZE_MAX / d.
        if (d != 0 && product > SIZE_MAX / static_cast<std::size_t>(d)) {
            return std::nullopt;
        }
        product *= static_cast<std::size_t>(d);
    }
    return product;
}

}  // namespace

StatusCode decode(BinaryReader& r, Variant& v) {
    UA_TRY(r.enter());
    DepthGuard guard(r);
    uint8_t mask = 0;
    UA_TRY(r.read(mask));
    v = Variant();
    // The low six bits hold the type id; the top two bits are the array and dimensions flags.
    uint8_t type = mask & 0x3F;
    bool is_array = (mask & 0x80) != 0;
    bool with_dimensions = (mask & 0x40) != 0;
    if (type == 0) {
        // A null Variant; an array flag on it carries nothing worth keeping.
        return status::Good;
    }
    if (type > static_cast<uint8_t>(BuiltinType::DiagnosticInfo)) {
        return status::BadDecodingError;
    }
    if (!is_array && type == static_cast<uint8_t>(BuiltinType::Variant)) {
        return status::BadDecodingError;  // a Variant never holds a scalar Variant
    }
    // Arrays sit 25 places after the scalars: an Int32 array (type 6) uses decoder 31.
    std::size_t index = is_array ? 25u + type : type;
    UA_TRY(kVariantDecoders[index](r, v.storage()));
    // The dimensions flag counts only on arrays. The product must equal the element count, so
    // dimensions {2, 3} need exactly 6 elements, and a negative or overflowing dimension is
    // rejected.
    if (is_array && with_dimensions) {
        UA_TRY(decode(r, v.array_dimensions));
        auto product = dimensions_product(v.array_dimensions);
        if (!product || *product != v.array_length()) {
            return status::BadDecodingError;
        }
    }
    return status::Good;
}

StatusCode decode(BinaryReader& r, DiagnosticInfo& v) {
    UA_TRY(r.enter());
    DepthGuard guard(r);
    uint8_t mask = 0;
    UA_TRY(r.read(mask));
    v = DiagnosticInfo();
    // Creates the optional before reading into it, so a failed read leaves the field present but
    // partly filled.
    auto read_int = [&r](std::optional<int32_t>& field) {
        field.emplace();
        return r.read(*field);
    };
    if (mask & 0x01) {
        UA_TRY(read_int(v.symbolic_id));
    }
    if (mask & 0x02) {
        UA_TRY(read_int(v.namespace_uri));
    }
    // Locale (0x08) is read before localized text (0x04), the order the encoder writes them.
    if (mask & 0x08) {
        UA_TRY(read_int(v.locale));
    }
    if (mask & 0x04) {
        UA_TRY(read_int(v.localized_text));
    }
    if (mask & 0x10) {
        v.additional_info.emplace();
        UA_TRY(decode(r, *v.additional_info));
    }
    if (mask & 0x20) {
        v.inner_status_code.emplace();
        UA_TRY(decode(r, *v.inner_status_code));
    }
    if (mask & 0x40) {
        // Charged for the object and its shared-pointer control block before make_shared, and the
        // recursion is bounded by enter() on the inner call.
        UA_TRY(r.charge_allocation(sizeof(DiagnosticInfo) + kSharedControlBlock));
        auto inner = std::make_shared<DiagnosticInfo>();
        UA_TRY(decode(r, *inner));
        v.inner_diagnostic_info = std::move(inner);
    }
    return status::Good;
}

}  // namespace uastack
