/*
 * Frames and parses the connection-level messages of a TCP transport (hello, acknowledge, error
 * and reverse hello) and the header that starts every chunk, then works out the buffer and message
 * limits both sides agree on. Each encoder writes its body fields into one writer, and finish puts
 * a header in front whose size counts both header and body. Each decoder reads its fields in order
 * through read_all, which stops at the first bad status, with string lengths held to the endpoint
 * URL limit. make_hello builds a client's offer, negotiate_as_server answers it with an
 * acknowledge and the server's limits, and negotiate_as_client checks that acknowledge against the
 * hello that was sent.
 */
#include "uastack/transport/ua_tcp.hpp"

#include <algorithm>
#include <cstring>

#include "uastack/status_codes.hpp"

namespace uastack::transport {

namespace {

// code holds the three letters plus the terminating NUL, so message_type_code can hand it out as a
// C string; only the first three bytes are ever written or compared.
struct TypeCode {
    MessageType type;
    char code[4];
};
// One table serves both directions: writing looks an entry up by type, parsing looks it up by its
// three wire bytes.
constexpr TypeCode kTypeCodes[] = {
    {MessageType::Hello, "HEL"},        {MessageType::Acknowledge, "ACK"},
    {MessageType::Error, "ERR"},        {MessageType::ReverseHello, "RHE"},
    {MessageType::Message, "MSG"},      {MessageType::OpenChannel, "OPN"},
    {MessageType::CloseChannel, "CLO"},
};

// These four types must arrive as a single final chunk; parse_message_header rejects them when the
// chunk letter is 'C' or 'A'.
bool is_connection_message(MessageType type) {
    return type == MessageType::Hello || type == MessageType::Acknowledge ||
           type == MessageType::Error || type == MessageType::ReverseHello;
}

// The body is encoded first so its length is known; the header's size counts header and body
// together, so a 20-byte body gives message_size kMessageHeaderSize + 20.
std::vector<uint8_t> finish(MessageType type, BinaryWriter& body_writer) {
    auto body = body_writer.take();
    BinaryWriter w;
    write_message_header(w, MessageHeader{type, ChunkType::Final,
                                          static_cast<uint32_t>(kMessageHeaderSize + body.size())});
    w.write_bytes(body);
    return w.take();
}

// The comma fold decodes the fields in argument order; once status turns bad, the remaining fields
// are skipped and keep their defaults, so the first failure is the one returned.
template <class... Fields>
StatusCode read_all(BinaryReader& r, Fields&... fields) {
    StatusCode status;
    ((status.is_bad() ? void() : void(status = decode(r, fields))), ...);
    return status;
}

// Connection messages are small; strings in them are held to a tight limit.
DecodeLimits connection_message_limits() {
    // Every other limit keeps its DecodeLimits default; only string and byte string lengths are
    // capped.
    DecodeLimits limits;
    limits.max_string_length = kMaxEndpointUrlLength;
    limits.max_byte_string_length = kMaxEndpointUrlLength;
    return limits;
}

}  // namespace

const char* message_type_code(MessageType type) {
    for (const auto& entry : kTypeCodes) {
        if (entry.type == type) {
            return entry.code;
        }
    }
    return "???";
}

// The checks run in this order: length, type code, chunk letter, the final-only rule for
// connection messages, then size. Only the header bytes are read here; the body is not examined.
runtime::Result<MessageHeader, StatusCode> parse_message_header(std::span<const uint8_t> bytes,
                                                                uint32_t max_chunk_size) {
    if (bytes.size() < kMessageHeaderSize) {
        return runtime::Err(status::BadDecodingError);
    }
    MessageHeader header;
    const TypeCode* found = nullptr;
    for (const auto& entry : kTypeCodes) {
        if (std::memcmp(entry.code, bytes.data(), 3) == 0) {
            found = &entry;
            break;
        }
    }
    if (found == nullptr) {
        return runtime::Err(status::BadTcpMessageTypeInvalid);
    }
    header.type = found->type;
    uint8_t chunk = bytes[3];
    if (chunk != 'F' && chunk != 'C' && chunk != 'A') {
        return runtime::Err(status::BadTcpMessageTypeInvalid);
    }
    // The chunk letter is cast straight to ChunkType, and write_message_header casts it back to a
    // byte, so a header keeps the same letter when it is written out again.
    header.chunk_type = static_cast<ChunkType>(chunk);
    if (is_connection_message(header.type) && header.chunk_type != ChunkType::Final) {
        return runtime::Err(status::BadTcpMessageTypeInvalid);
    }
    std::memcpy(&header.message_size, bytes.data() + 4, 4);
    // message_size counts the header itself, so a value smaller than the header cannot describe a
    // real chunk.
    if (header.message_size < kMessageHeaderSize) {
        return runtime::Err(status::BadDecodingError);
    }
    if (header.message_size > max_chunk_size) {
        return runtime::Err(status::BadTcpMessageTooLarge);
    }
    return header;
}

// Writes the three code bytes, then the chunk letter, then the size, the same layout that
// parse_message_header reads back.
void write_message_header(BinaryWriter& w, const MessageHeader& header) {
    const char* code = message_type_code(header.type);
    w.write_bytes(reinterpret_cast<const uint8_t*>(code), 3);
    w.write(static_cast<uint8_t>(header.chunk_type));
    w.write(header.message_size);
}

// The field order here has to match the order decode_hello passes to read_all.
std::vector<uint8_t> encode_hello(const HelloMessage& m) {
    BinaryWriter w;
    encode(w, m.protocol_version);
    encode(w, m.receive_buffer_size);
    encode(w, m.send_buffer_size);
    encode(w, m.max_message_size);
    encode(w, m.max_chunk_count);
    encode(w, m.endpoint_url);
    return finish(MessageType::Hello, w);
}

std::vector<uint8_t> encode_acknowledge(const AcknowledgeMessage& m) {
    BinaryWriter w;
    encode(w, m.protocol_version);
    encode(w, m.receive_buffer_size);
    encode(w, m.send_buffer_size);
    encode(w, m.max_message_size);
    encode(w, m.max_chunk_count);
    return finish(MessageType::Acknowledge, w);
}

std::vector<uint8_t> encode_error(const ErrorMessage& m) {
    BinaryWriter w;
    encode(w, m.error);
    encode(w, m.reason);
    return finish(MessageType::Error, w);
}

std::vector<uint8_t> encode_reverse_hello(const ReverseHelloMessage& m) {
    BinaryWriter w;
    encode(w, m.server_uri);
    encode(w, m.endpoint_url);
    return finish(MessageType::ReverseHello, w);
}

// endpoint_url is the only string in a Hello, so a reader that reports BadEncodingLimitsExceeded
// can only mean an over-long URL; that failure is reported as BadTcpEndpointUrlInvalid, and every
// other failure passes through unchanged.
runtime::Result<HelloMessage, StatusCode> decode_hello(std::span<const uint8_t> body) {
    BinaryReader r(body, connection_message_limits());
    HelloMessage m;
    auto status = read_all(r, m.protocol_version, m.receive_buffer_size, m.send_buffer_size,
                           m.max_message_size, m.max_chunk_count, m.endpoint_url);
    if (status.is_bad()) {
        return runtime::Err(status.value == status::BadEncodingLimitsExceeded.value
                                ? status::BadTcpEndpointUrlInvalid
                                : status);
    }
    return m;
}

runtime::Result<AcknowledgeMessage, StatusCode> decode_acknowledge(std::span<const uint8_t> body) {
    BinaryReader r(body, connection_message_limits());
    AcknowledgeMessage m;
    auto status = read_all(r, m.protocol_version, m.receive_buffer_size, m.send_buffer_size,
                           m.max_message_size, m.max_chunk_count);
    if (status.is_bad()) {
        return runtime::Err(status);
    }
    return m;
}

runtime::Result<ErrorMessage, StatusCode> decode_error(std::span<const uint8_t> body) {
    // The reason text falls under the same connection-message length cap as an endpoint URL.
    BinaryReader r(body, connection_message_limits());
    ErrorMessage m;
    auto status = read_all(r, m.error, m.reason);
    if (status.is_bad()) {
        return runtime::Err(status);
    }
    return m;
}

runtime::Result<ReverseHelloMessage, StatusCode> decode_reverse_hello(
    std::span<const uint8_t> body) {
    BinaryReader r(body, connection_message_limits());
    ReverseHelloMessage m;
    auto status = read_all(r, m.server_uri, m.endpoint_url);
    if (status.is_bad()) {
        return runtime::Err(status);
    }
    return m;
}

// protocol_version is left at the HelloMessage default; only the limits and the URL come from the
// caller.
HelloMessage make_hello(const TransportLimits& ours, std::string endpoint_url) {
    HelloMessage hello;
    hello.receive_buffer_size = ours.receive_buffer_size;
    hello.send_buffer_size = ours.send_buffer_size;
    hello.max_message_size = ours.max_message_size;
    hello.max_chunk_count = ours.max_chunk_count;
    hello.endpoint_url = UaString(std::move(endpoint_url));
    return hello;
}

// The buffer sizes cross over: our send buffer is capped by the peer's receive buffer and the
// other way round. For example, ours.send_buffer_size 65536 against hello.receive_buffer_size 8192
// gives a send buffer of 8192.
runtime::Result<ServerNegotiation, StatusCode> negotiate_as_server(const HelloMessage& hello,
                                                                   const TransportLimits& ours) {
    if (hello.receive_buffer_size < kMinBufferSize || hello.send_buffer_size < kMinBufferSize) {
        return runtime::Err(status::BadConnectionRejected);
    }
    // This repeats the decoder's URL cap for a HelloMessage that did not come through
    // decode_hello.
    if (hello.endpoint_url.size() > kMaxEndpointUrlLength) {
        return runtime::Err(status::BadTcpEndpointUrlInvalid);
    }
    ServerNegotiation out;
    out.limits.send_buffer_size = std::min(ours.send_buffer_size, hello.receive_buffer_size);
    out.limits.receive_buffer_size = std::min(ours.receive_buffer_size, hello.send_buffer_size);
    // A peer that announces no limit would otherwise let one answer take any amount of memory.
    out.limits.max_send_message_size =
        hello.max_message_size == 0 ? ours.max_message_size
                                    : std::min(hello.max_message_size, ours.max_message_size);
    out.limits.max_receive_message_size = ours.max_message_size;
    // The peer's chunk count is taken as sent; unlike the message size, a zero here is not
    // replaced.
    out.limits.max_send_chunk_count = hello.max_chunk_count;
    out.limits.max_receive_chunk_count = ours.max_chunk_count;

    // The acknowledge carries the lowered buffer sizes but our own message size and chunk count,
    // not the negotiated send limits.
    out.acknowledge.protocol_version = kProtocolVersion;
    out.acknowledge.receive_buffer_size = out.limits.receive_buffer_size;
    out.acknowledge.send_buffer_size = out.limits.send_buffer_size;
    out.acknowledge.max_message_size = ours.max_message_size;
    out.acknowledge.max_chunk_count = ours.max_chunk_count;
    return out;
}

// The server's answer may only lower what was offered, so its send buffer above our receive buffer
// is rejected. With sent.receive_buffer_size 65536 and ack.send_buffer_size 8192, the receive
// buffer becomes 8192.
runtime::Result<NegotiatedLimits, StatusCode> negotiate_as_client(const HelloMessage& sent,
                                                                  const AcknowledgeMessage& ack) {
    // The server may only lower what we offered.
    if (ack.receive_buffer_size < kMinBufferSize || ack.send_buffer_size < kMinBufferSize ||
        ack.send_buffer_size > sent.receive_buffer_size) {
        return runtime::Err(status::BadConnectionRejected);
    }
    NegotiatedLimits limits;
    limits.send_buffer_size = std::min(sent.send_buffer_size, ack.receive_buffer_size);
    limits.receive_buffer_size = std::min(sent.receive_buffer_size, ack.send_buffer_size);
    // The message sizes and chunk counts from the acknowledge are used as they arrive, zero
    // included.
    limits.max_send_message_size = ack.max_message_size;
    limits.max_receive_message_size = sent.max_message_size;
    limits.max_send_chunk_count = ack.max_chunk_count;
    limits.max_receive_chunk_count = sent.max_chunk_count;
    return limits;
}

}  // namespace uastack::transport
