#pragma once

// The OPC UA binary encoding of the built-in types. BinaryWriter appends to a byte vector that
// the caller can see; BinaryReader reads from a span, checks every read against the bytes left
// and against named limits, and reports failures as status codes:
//   BadDecodingError           - the bytes are malformed or end too early
//   BadEncodingLimitsExceeded  - a length or nesting depth is beyond the limits
// A claimed length is always checked against the remaining bytes before anything is allocated.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "uastack/types.hpp"

namespace uastack {

static_assert(std::endian::native == std::endian::little, "the binary codec assumes little endian");

struct DecodeLimits {
    std::size_t max_string_length = 16u * 1024 * 1024;       // bytes of a String or XmlElement
    std::size_t max_byte_string_length = 16u * 1024 * 1024;  // bytes of a ByteString
    std::size_t max_array_length = 1024u * 1024;             // elements of any array
    // Nesting of Variant in Variant/DataValue, DiagnosticInfo in DiagnosticInfo and
    // ExtensionObject bodies.
    uint32_t max_nesting_depth = 32;
    // Memory the decoded arrays and strings of one message may take (element size times count,
    // summed), so that many tiny elements cannot inflate into much more memory than they took
    // on the wire.
    std::size_t max_decoded_bytes = 64u * 1024 * 1024;
};

// What one heap allocation costs beyond the bytes asked for (the allocator's own header and
// rounding), counted with every allocation a decoded message makes.
inline constexpr std::size_t kHeapBlockOverhead = 16;
// The counts and deleter that std::make_shared puts in front of the object it makes.
inline constexpr std::size_t kSharedControlBlock = 16;

// Where the memory of a decoded message comes from besides max_decoded_bytes: asked before the
// decoded form grows past what it granted so far, so that a message is refused part-way rather
// than after it was decoded whole.
class DecodeBudget {
  public:
    // May the decoded form hold `bytes` in all? A refusal ends the decoding with
    // BadEncodingLimitsExceeded.
    virtual bool may_hold(std::size_t bytes) = 0;

  protected:
    ~DecodeBudget() = default;
};

class BinaryWriter {
  public:
    // Writes into a buffer of its own (see buffer() and take()).
    BinaryWriter() : out_(&own_) {}
    // Appends to `out`, which must outlive the writer.
    explicit BinaryWriter(std::vector<uint8_t>& out) : out_(&out) {}
    BinaryWriter(const BinaryWriter&) = delete;
    BinaryWriter& operator=(const BinaryWriter&) = delete;

    template <class T>
    requires std::is_arithmetic_v<T>
    void write(T value) {
        auto offset = out_->size();
        out_->resize(offset + sizeof(T));
        std::memcpy(out_->data() + offset, &value, sizeof(T));
    }
    void write_bytes(const uint8_t* data, std::size_t size) {
        if (size > 0) {
            out_->insert(out_->end(), data, data + size);
        }
    }
    void write_bytes(std::span<const uint8_t> bytes) { write_bytes(bytes.data(), bytes.size()); }
    // Overwrites 4 bytes already written at `offset` (for lengths known only afterwards).
    void patch_u32(std::size_t offset, uint32_t value) {
        std::memcpy(out_->data() + offset, &value, sizeof value);
    }

    std::size_t size() const { return out_->size(); }
    std::vector<uint8_t>& buffer() { return *out_; }
    const std::vector<uint8_t>& buffer() const { return *out_; }
    std::vector<uint8_t> take() { return std::move(*out_); }

  private:
    std::vector<uint8_t> own_;
    std::vector<uint8_t>* out_;
};

class BinaryReader {
  public:
    explicit BinaryReader(std::span<const uint8_t> data, DecodeLimits limits = {},
                          DecodeBudget* budget = nullptr)
        : data_(data), limits_(limits), budget_(budget) {}

    template <class T>
    requires std::is_arithmetic_v<T> StatusCode read(T& value) {
        if (remaining() < sizeof(T)) {
            return StatusCode{0x80070000u};  // BadDecodingError
        }
        std::memcpy(&value, data_.data() + position_, sizeof(T));
        position_ += sizeof(T);
        return StatusCode{};
    }
    // A view of the next `size` bytes (valid as long as the underlying data).
    StatusCode read_bytes(std::size_t size, std::span<const uint8_t>& out) {
        if (remaining() < size) {
            return StatusCode{0x80070000u};
        }
        out = data_.subspan(position_, size);
        position_ += size;
        return StatusCode{};
    }

    std::size_t remaining() const { return data_.size() - position_; }
    std::size_t position() const { return position_; }
    std::span<const uint8_t> rest() const { return data_.subspan(position_); }
    const DecodeLimits& limits() const { return limits_; }

    // A reader over `data` (a part of this one's input) that shares the limits and the
    // current nesting depth.
    BinaryReader nested(std::span<const uint8_t> data) const {
        BinaryReader inner(data, limits_);
        inner.depth_ = depth_;
        inner.decoded_bytes_ = decoded_bytes_;
        inner.budget_ = budget_;
        inner.granted_ = granted_;
        return inner;
    }

    // Accounts `bytes` of decoded memory; BadEncodingLimitsExceeded beyond max_decoded_bytes or
    // what the budget grants.
    StatusCode charge(std::size_t bytes) {
        if (bytes > limits_.max_decoded_bytes - decoded_bytes_) {
            return StatusCode{0x80080000u};  // BadEncodingLimitsExceeded
        }
        decoded_bytes_ += bytes;
        if (budget_ != nullptr && decoded_bytes_ > granted_) {
            return ask_budget();
        }
        return StatusCode{};
    }
    // Accounts one heap allocation of `bytes`.
    StatusCode charge_allocation(std::size_t bytes) {
        if (bytes == 0) {
            return StatusCode{};
        }
        if (bytes > limits_.max_decoded_bytes) {
            return StatusCode{0x80080000u};
        }
        return charge(bytes + kHeapBlockOverhead);
    }
    // The decoded memory accounted so far: what the decoded form allocates, within a few bytes
    // per allocation.
    std::size_t decoded_bytes() const { return decoded_bytes_; }

    // Counts one level of nesting; BadEncodingLimitsExceeded beyond max_nesting_depth.
    // Every successful enter() is paired with leave().
    StatusCode enter();
    void leave() { --depth_; }
    uint32_t depth() const { return depth_; }

  private:
    // Asks the budget for the bytes accounted, and a step beyond them, so that it is asked once
    // per step rather than once per allocation.
    StatusCode ask_budget();

    std::span<const uint8_t> data_;
    std::size_t position_ = 0;
    DecodeLimits limits_;
    uint32_t depth_ = 0;
    std::size_t decoded_bytes_ = 0;
    DecodeBudget* budget_ = nullptr;
    std::size_t granted_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Built-in types

inline void encode(BinaryWriter& w, bool v) {
    w.write<uint8_t>(v ? 1 : 0);
}
inline void encode(BinaryWriter& w, int8_t v) {
    w.write(v);
}
inline void encode(BinaryWriter& w, uint8_t v) {
    w.write(v);
}
inline void encode(BinaryWriter& w, int16_t v) {
    w.write(v);
}
inline void encode(BinaryWriter& w, uint16_t v) {
    w.write(v);
}
inline void encode(BinaryWriter& w, int32_t v) {
    w.write(v);
}
inline void encode(BinaryWriter& w, uint32_t v) {
    w.write(v);
}
inline void encode(BinaryWriter& w, int64_t v) {
    w.write(v);
}
inline void encode(BinaryWriter& w, uint64_t v) {
    w.write(v);
}
inline void encode(BinaryWriter& w, float v) {
    w.write(v);
}
inline void encode(BinaryWriter& w, double v) {
    w.write(v);
}
void encode(BinaryWriter& w, const UaString& v);
void encode(BinaryWriter& w, const DateTime& v);
void encode(BinaryWriter& w, const Guid& v);
void encode(BinaryWriter& w, const ByteString& v);
void encode(BinaryWriter& w, const XmlElement& v);
void encode(BinaryWriter& w, const NodeId& v);
void encode(BinaryWriter& w, const ExpandedNodeId& v);
void encode(BinaryWriter& w, const StatusCode& v);
void encode(BinaryWriter& w, const QualifiedName& v);
void encode(BinaryWriter& w, const LocalizedText& v);
void encode(BinaryWriter& w, const ExtensionObject& v);
void encode(BinaryWriter& w, const DataValue& v);
void encode(BinaryWriter& w, const Variant& v);
void encode(BinaryWriter& w, const DiagnosticInfo& v);

StatusCode decode(BinaryReader& r, bool& v);
inline StatusCode decode(BinaryReader& r, int8_t& v) {
    return r.read(v);
}
inline StatusCode decode(BinaryReader& r, uint8_t& v) {
    return r.read(v);
}
inline StatusCode decode(BinaryReader& r, int16_t& v) {
    return r.read(v);
}
inline StatusCode decode(BinaryReader& r, uint16_t& v) {
    return r.read(v);
}
inline StatusCode decode(BinaryReader& r, int32_t& v) {
    return r.read(v);
}
inline StatusCode decode(BinaryReader& r, uint32_t& v) {
    return r.read(v);
}
inline StatusCode decode(BinaryReader& r, int64_t& v) {
    return r.read(v);
}
inline StatusCode decode(BinaryReader& r, uint64_t& v) {
    return r.read(v);
}
inline StatusCode decode(BinaryReader& r, float& v) {
    return r.read(v);
}
inline StatusCode decode(BinaryReader& r, double& v) {
    return r.read(v);
}
StatusCode decode(BinaryReader& r, UaString& v);
StatusCode decode(BinaryReader& r, DateTime& v);
StatusCode decode(BinaryReader& r, Guid& v);
StatusCode decode(BinaryReader& r, ByteString& v);
StatusCode decode(BinaryReader& r, XmlElement& v);
StatusCode decode(BinaryReader& r, NodeId& v);
StatusCode decode(BinaryReader& r, ExpandedNodeId& v);
StatusCode decode(BinaryReader& r, StatusCode& v);
StatusCode decode(BinaryReader& r, QualifiedName& v);
StatusCode decode(BinaryReader& r, LocalizedText& v);
StatusCode decode(BinaryReader& r, ExtensionObject& v);
StatusCode decode(BinaryReader& r, DataValue& v);
StatusCode decode(BinaryReader& r, Variant& v);
StatusCode decode(BinaryReader& r, DiagnosticInfo& v);

// Enumerations travel as their underlying integer (Int32 for the standard enumerations).
template <class E>
requires std::is_enum_v<E>
void encode(BinaryWriter& w, E v) {
    encode(w, static_cast<std::underlying_type_t<E>>(v));
}
template <class E>
requires std::is_enum_v<E> StatusCode decode(BinaryReader& r, E& v) {
    std::underlying_type_t<E> raw{};
    auto status = decode(r, raw);
    v = static_cast<E>(raw);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Arrays: Int32 length (-1 = null, decoded as empty), then the elements.

namespace detail {
// Checks a decoded array length against the limits and the bytes left (every element takes
// at least one byte). Sets `count` to the number of elements to decode.
StatusCode check_array_length(const BinaryReader& r, int32_t length, std::size_t& count);
}  // namespace detail

template <class T>
void encode(BinaryWriter& w, const std::vector<T>& values) {
    encode(w, static_cast<int32_t>(values.size()));
    for (const auto& value : values) {
        encode(w, static_cast<const T&>(value));
    }
}
inline void encode(BinaryWriter& w, const std::vector<bool>& values) {
    encode(w, static_cast<int32_t>(values.size()));
    for (bool value : values) {
        encode(w, value);
    }
}

template <class T>
StatusCode decode(BinaryReader& r, std::vector<T>& values) {
    int32_t length = 0;
    if (auto s = decode(r, length); s.is_bad()) {
        return s;
    }
    std::size_t count = 0;
    if (auto s = detail::check_array_length(r, length, count); s.is_bad()) {
        return s;
    }
    if (auto s = r.charge_allocation(count * sizeof(T)); s.is_bad()) {
        return s;
    }
    values.clear();
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        T element{};
        if (auto s = decode(r, element); s.is_bad()) {
            return s;
        }
        values.push_back(std::move(element));
    }
    return StatusCode{};
}

// ---------------------------------------------------------------------------------------------
// Structures: every generated struct of messages.hpp has encode/decode overloads. The decoders of
// all known structures are found by their binary encoding id (for ExtensionObject bodies).

struct StructureCodec {
    uint32_t binary_encoding_id;
    const char* name;
    StatusCode (*decode_body)(BinaryReader& r, std::shared_ptr<const ExtensionBody>& out);
};
// nullptr when the stack does not know the encoding id.
const StructureCodec* find_structure_codec(uint32_t binary_encoding_id);

namespace detail {
template <class T>
void encode_body(BinaryWriter& w, const T& value) {
    encode(w, value);  // found by argument-dependent lookup
}
}  // namespace detail

template <class T>
void TypedExtensionBody<T>::encode(BinaryWriter& writer) const {
    detail::encode_body(writer, value);
}

// Encodes `value` into a new byte vector.
template <class T>
std::vector<uint8_t> encode_to_bytes(const T& value) {
    BinaryWriter w;
    encode(w, value);
    return w.take();
}

// Decodes a whole T from `bytes` (trailing bytes are left unread).
template <class T>
StatusCode decode_from_bytes(std::span<const uint8_t> bytes, T& value,
                             const DecodeLimits& limits = {}) {
    BinaryReader r(bytes, limits);
    return decode(r, value);
}

}  // namespace uastack
