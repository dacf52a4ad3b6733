/*
 * Encodes and decodes the messages held in the AnyMessage variant. Encoding dispatches with
 * std::visit to the encode overload of each message type. Decoding first reads the NodeId type id,
 * accepts only numeric ids in namespace 0, and lets detail::decode_message_body fill the variant
 * from that number; the remaining helpers read per-type constants or the request handle through
 * the same visit pattern.
 */
#include "uastack/encoding/message_codec.hpp"

#include "uastack/status_codes.hpp"

namespace uastack {

void encode_message(BinaryWriter& w, const AnyMessage& message) {
    // The lambda calls the overload for the concrete message type, not this one, so there is no
    // recursion.
    std::visit([&w](const auto& m) { encode_message(w, m); }, message);
}

std::vector<uint8_t> encode_message(const AnyMessage& message) {
    BinaryWriter w;
    encode_message(w, message);
    return w.take();
}

// Reads only the leading type NodeId and leaves the body untouched, for callers that need the type
// before choosing how to decode.
runtime::Result<NodeId, StatusCode> peek_message_type(std::span<const uint8_t> bytes) {
    BinaryReader r(bytes);
    NodeId type_id;
    if (auto s = decode(r, type_id); s.is_bad()) {
        return runtime::Err(s);
    }
    return type_id;
}

namespace {

runtime::Result<AnyMessage, StatusCode> decode_with(BinaryReader& r) {
    NodeId type_id;
    if (auto s = decode(r, type_id); s.is_bad()) {
        return runtime::Err(s);
    }
    auto numeric = type_id.as_numeric();
    // String, Guid and opaque ids, and ids outside namespace 0, are reported as
    // BadServiceUnsupported rather than as a decoding error.
    if (type_id.namespace_index != 0 || !numeric) {
        return runtime::Err(status::BadServiceUnsupported);
    }
    AnyMessage message;
    if (auto s = detail::decode_message_body(*numeric, r, message); s.is_bad()) {
        return runtime::Err(s);
    }
    return message;
}

}  // namespace

runtime::Result<AnyMessage, StatusCode> decode_message(std::span<const uint8_t> bytes,
                                                       const DecodeLimits& limits) {
    BinaryReader r(bytes, limits);
    return decode_with(r);
}

runtime::Result<AnyMessage, StatusCode> decode_message(std::span<const uint8_t> bytes,
                                                       const DecodeLimits& limits,
                                                       DecodeBudget& budget,
                                                       std::size_t& decoded_bytes) {
    // The reader draws on the caller's budget, and decoded_bytes is set whether or not decoding
    // succeeded.
    BinaryReader r(bytes, limits, &budget);
    auto message = decode_with(r);
    decoded_bytes = r.decoded_bytes();
    return message;
}

std::string_view message_type_name(const AnyMessage& message) {
    return std::visit([](const auto& m) -> std::string_view { return m.type_name; }, message);
}

uint32_t message_encoding_id(const AnyMessage& message) {
    return std::visit([](const auto& m) -> uint32_t { return m.binary_encoding_id; }, message);
}

// Picks at compile time between the request header and the response header; a message type with
// neither gives 0.
uint32_t request_handle(const AnyMessage& message) {
    return std::visit(
        [](const auto& m) -> uint32_t {
            if constexpr (requires { m.request_header.request_handle; }) {
                return m.request_header.request_handle;
            } else if constexpr (requires { m.response_header.request_handle; }) {
                return m.response_header.request_handle;
            } else {
                return 0;
            }
        },
        message);
}

}  // namespace uastack
