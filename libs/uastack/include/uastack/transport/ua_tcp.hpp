#pragma once

// UA TCP: the 8-byte message header, the connection messages (Hello, Acknowledge, Error,
// ReverseHello) and the negotiation of buffer sizes, message size and chunk count.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "uastack/encoding/binary.hpp"
#include "uastack/types.hpp"

namespace uastack::transport {

enum class MessageType : uint8_t {
    Hello,         // HEL
    Acknowledge,   // ACK
    Error,         // ERR
    ReverseHello,  // RHE
    Message,       // MSG
    OpenChannel,   // OPN
    CloseChannel,  // CLO
};
// "HEL", "ACK", ...
const char* message_type_code(MessageType type);

enum class ChunkType : uint8_t {
    Final = 'F',
    Intermediate = 'C',
    Abort = 'A',
};

inline constexpr std::size_t kMessageHeaderSize = 8;
// Buffer sizes below this are refused in the handshake.
inline constexpr uint32_t kMinBufferSize = 8192;
inline constexpr uint32_t kProtocolVersion = 0;
inline constexpr std::size_t kMaxEndpointUrlLength = 4096;

struct MessageHeader {
    MessageType type = MessageType::Hello;
    ChunkType chunk_type = ChunkType::Final;
    uint32_t message_size = 0;  // of the whole chunk, header included
};

// Parses the 8 header bytes. BadTcpMessageTypeInvalid for an unknown type or chunk type (or a
// chunk type other than F on a connection message); BadTcpMessageTooLarge when the size is
// above `max_chunk_size`; BadDecodingError for a size smaller than the header.
runtime::Result<MessageHeader, StatusCode> parse_message_header(std::span<const uint8_t> bytes,
                                                                uint32_t max_chunk_size);
void write_message_header(BinaryWriter& w, const MessageHeader& header);

struct HelloMessage {
    uint32_t protocol_version = kProtocolVersion;
    uint32_t receive_buffer_size = 0;
    uint32_t send_buffer_size = 0;
    uint32_t max_message_size = 0;  // 0 = no limit
    uint32_t max_chunk_count = 0;   // 0 = no limit
    UaString endpoint_url;
    bool operator==(const HelloMessage&) const = default;
};

struct AcknowledgeMessage {
    uint32_t protocol_version = kProtocolVersion;
    uint32_t receive_buffer_size = 0;
    uint32_t send_buffer_size = 0;
    uint32_t max_message_size = 0;
    uint32_t max_chunk_count = 0;
    bool operator==(const AcknowledgeMessage&) const = default;
};

struct ErrorMessage {
    StatusCode error;
    UaString reason;
    bool operator==(const ErrorMessage&) const = default;
};

struct ReverseHelloMessage {
    UaString server_uri;
    UaString endpoint_url;
    bool operator==(const ReverseHelloMessage&) const = default;
};

// Whole messages, header included.
std::vector<uint8_t> encode_hello(const HelloMessage& m);
std::vector<uint8_t> encode_acknowledge(const AcknowledgeMessage& m);
std::vector<uint8_t> encode_error(const ErrorMessage& m);
std::vector<uint8_t> encode_reverse_hello(const ReverseHelloMessage& m);

// Message bodies (after the 8-byte header).
runtime::Result<HelloMessage, StatusCode> decode_hello(std::span<const uint8_t> body);
runtime::Result<AcknowledgeMessage, StatusCode> decode_acknowledge(std::span<const uint8_t> body);
runtime::Result<ErrorMessage, StatusCode> decode_error(std::span<const uint8_t> body);
runtime::Result<ReverseHelloMessage, StatusCode> decode_reverse_hello(
    std::span<const uint8_t> body);

// What one side of a connection offers.
struct TransportLimits {
    uint32_t receive_buffer_size = 65536;           // largest chunk we accept
    uint32_t send_buffer_size = 65536;              // largest chunk we send
    uint32_t max_message_size = 16u * 1024 * 1024;  // largest message body we accept
    uint32_t max_chunk_count = 512;                 // most chunks of one message we accept
    DecodeLimits decode;                            // for the message bodies
};

// The limits in force after the handshake, from this side's point of view. 0 = no limit.
struct NegotiatedLimits {
    uint32_t send_buffer_size = kMinBufferSize;
    uint32_t receive_buffer_size = kMinBufferSize;
    uint32_t max_send_message_size = 0;
    uint32_t max_receive_message_size = 0;
    uint32_t max_send_chunk_count = 0;
    uint32_t max_receive_chunk_count = 0;
    bool operator==(const NegotiatedLimits&) const = default;
};

// The Hello a client sends with `ours`.
HelloMessage make_hello(const TransportLimits& ours, std::string endpoint_url);

struct ServerNegotiation {
    AcknowledgeMessage acknowledge;
    NegotiatedLimits limits;
};
// Answers a client's Hello. What the server sends is held to its own max message size too,
// whatever larger size (or none, 0) the client announces. Errors: BadConnectionRejected for
// buffers below 8192 bytes, BadTcpEndpointUrlInvalid for a too long endpoint URL.
runtime::Result<ServerNegotiation, StatusCode> negotiate_as_server(const HelloMessage& hello,
                                                                   const TransportLimits& ours);
// Takes the server's Acknowledge to the Hello sent. BadConnectionRejected when the server
// revised a size upwards or below the minimum.
runtime::Result<NegotiatedLimits, StatusCode> negotiate_as_client(const HelloMessage& sent,
                                                                  const AcknowledgeMessage& ack);

}  // namespace uastack::transport
