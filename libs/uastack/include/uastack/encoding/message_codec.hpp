#pragma once

// The generic service message codec: a message body on the wire is the NodeId of the type's
// DefaultBinary encoding followed by the encoded structure.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "uastack/encoding/binary.hpp"
#include "uastack/messages.hpp"

namespace uastack {

// Writes the encoding id of T, then the body.
template <class T>
requires requires {
    T::binary_encoding_id;
}
void encode_message(BinaryWriter& w, const T& message) {
    encode(w, NodeId(0, T::binary_encoding_id));
    encode(w, message);
}
void encode_message(BinaryWriter& w, const AnyMessage& message);

template <class T>
requires requires {
    T::binary_encoding_id;
}
std::vector<uint8_t> encode_message(const T& message) {
    BinaryWriter w;
    encode_message(w, message);
    return w.take();
}
std::vector<uint8_t> encode_message(const AnyMessage& message);

// Decodes a whole message. Errors: BadDecodingError / BadEncodingLimitsExceeded for malformed or
// oversized bodies, BadServiceUnsupported for a well-formed encoding id the stack does not know.
runtime::Result<AnyMessage, StatusCode> decode_message(std::span<const uint8_t> bytes,
                                                       const DecodeLimits& limits = {});
// The same with the decoded form's memory taken from `budget` as it is decoded;
// `decoded_bytes` tells what the decoded form holds (DecodeBudget::may_hold has granted it).
runtime::Result<AnyMessage, StatusCode> decode_message(std::span<const uint8_t> bytes,
                                                       const DecodeLimits& limits,
                                                       DecodeBudget& budget,
                                                       std::size_t& decoded_bytes);

// The encoding id at the start of a message body (to answer an unknown request with a fault).
runtime::Result<NodeId, StatusCode> peek_message_type(std::span<const uint8_t> bytes);

// The struct name of the message held ("ReadRequest").
std::string_view message_type_name(const AnyMessage& message);
// The binary encoding id of the message held.
uint32_t message_encoding_id(const AnyMessage& message);

// The request handle of a request's header or a response's header (0 for none).
uint32_t request_handle(const AnyMessage& message);

namespace detail {
StatusCode decode_message_body(uint32_t binary_encoding_id, BinaryReader& r, AnyMessage& out);
}  // namespace detail

}  // namespace uastack
