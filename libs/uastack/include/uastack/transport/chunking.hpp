#pragma once

// The secure conversation chunk layer with security policy None: splitting a message body into
// MSG/OPN/CLO chunks (F = final, C = more follow, A = abort) and reassembling the chunks that
// arrive, with limits on message size, chunk count and pending messages.
//
// Chunk layout: message header (8) | secure channel id (4) | security header | sequence
// number (4) | request id (4) | body part. The security header is the token id (4) for MSG and
// CLO, and for OPN the asymmetric header: policy URI, sender certificate, receiver certificate
// thumbprint (both null with policy None).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "runtime/result.hpp"
#include "uastack/transport/ua_tcp.hpp"
#include "uastack/types.hpp"

namespace uastack::transport {

inline constexpr const char* kSecurityPolicyNone =
    "http://opcfoundation.org/UA/SecurityPolicy#None";

struct AsymmetricSecurityHeader {
    UaString security_policy_uri;
    ByteString sender_certificate;
    ByteString receiver_certificate_thumbprint;

    static AsymmetricSecurityHeader none() {
        return AsymmetricSecurityHeader{UaString(kSecurityPolicyNone), {}, {}};
    }
    bool operator==(const AsymmetricSecurityHeader&) const = default;
};

// Sequence numbers of the chunks one side sends: they start at 1 and wrap below 1024 after
// 4294966271 (UInt32 max - 1024).
class SequenceCounter {
  public:
    explicit SequenceCounter(uint32_t first = 1) : next_(first) {}
    uint32_t next() {
        uint32_t value = next_;
        next_ = value >= kWrapAbove ? 1 : value + 1;
        return value;
    }
    uint32_t peek() const { return next_; }
    static constexpr uint32_t kWrapAbove = 4294966271u;

  private:
    uint32_t next_;
};

// What goes in front of the body of every chunk of one outgoing message.
struct ChunkPrefix {
    MessageType type = MessageType::Message;  // Message, OpenChannel or CloseChannel
    uint32_t channel_id = 0;
    uint32_t token_id = 0;                // MSG and CLO
    AsymmetricSecurityHeader asymmetric;  // OPN
    uint32_t request_id = 0;
};

// Splits `body` into chunks of at most limits.send_buffer_size bytes. BadTcpMessageTooLarge when
// the body exceeds the peer's max message size or would need more chunks than it accepts.
runtime::Result<std::vector<std::vector<uint8_t>>, StatusCode> split_message(
    const ChunkPrefix& prefix, std::span<const uint8_t> body, SequenceCounter& sequence,
    const NegotiatedLimits& limits);

// Like split_message, with the chunks appended one after another to `out`, so that a connection
// sends them in one write and needs no buffer per chunk. `out` is unchanged on an error.
StatusCode append_message_chunks(const ChunkPrefix& prefix, std::span<const uint8_t> body,
                                 SequenceCounter& sequence, const NegotiatedLimits& limits,
                                 std::vector<uint8_t>& out);

// Like append_message_chunks, with `buffer` holding the body and becoming its chunks: each part
// moves back to make room for the headers in front of it, so the message is never held twice.
// `buffer` is unchanged on an error.
StatusCode frame_message_in_place(const ChunkPrefix& prefix, std::vector<uint8_t>& buffer,
                                  SequenceCounter& sequence, const NegotiatedLimits& limits);

// The size of `body_size` bytes of body in chunks under `limits` (0 when it does not fit).
std::size_t framed_message_size(const ChunkPrefix& prefix, std::size_t body_size,
                                const NegotiatedLimits& limits);

// The largest body that append_message_chunks takes for `prefix` under `limits` (by the max
// message size and the chunk count); 0 = no limit.
std::size_t largest_message_body(const ChunkPrefix& prefix, const NegotiatedLimits& limits);

// One message sent while its body is still being made: each full chunk goes out as soon as its
// bytes are there, the rest with the final chunk, so that a large message is never held whole.
// The peer's max message size and chunk count are checked as the message grows.
class ChunkStream {
  public:
    ChunkStream(ChunkPrefix prefix, const NegotiatedLimits& limits);

    // Body bytes per chunk; 0 when the send buffer cannot even hold a chunk's headers.
    std::size_t room() const { return room_; }
    // Appends the full chunks at the front of `body` to `out` and removes their bytes from
    // `body`; with `last`, the rest too, ending with the final chunk. BadTcpMessageTooLarge,
    // with nothing appended, when the message would pass the peer's limits.
    StatusCode frame(std::vector<uint8_t>& body, bool last, SequenceCounter& sequence,
                     std::vector<uint8_t>& out);
    // The bytes frame() appends for `body_size` bytes of body (0 when it appends nothing).
    std::size_t framed_size(std::size_t body_size, bool last) const;
    // Appends the abort chunk that ends the message in place of the rest.
    void abort(const ErrorMessage& error, SequenceCounter& sequence, std::vector<uint8_t>& out);

    // Whether a chunk went out: from then on only an abort can refuse the message.
    bool started() const { return chunks_ > 0; }
    const ChunkPrefix& prefix() const { return prefix_; }
    std::size_t framed_body_bytes() const { return framed_; }

  private:
    ChunkPrefix prefix_;
    NegotiatedLimits limits_;
    std::size_t room_ = 0;
    std::size_t chunks_ = 0;
    std::size_t framed_ = 0;
};

// One abort chunk ('A') for a message of which chunks were already sent.
std::vector<uint8_t> make_abort_chunk(const ChunkPrefix& prefix, SequenceCounter& sequence,
                                      const ErrorMessage& error);

struct ReceivedMessage {
    MessageType type = MessageType::Message;
    uint32_t channel_id = 0;
    uint32_t token_id = 0;                // MSG and CLO
    AsymmetricSecurityHeader asymmetric;  // OPN
    uint32_t request_id = 0;
    uint32_t sequence_number = 0;  // of the last chunk
    std::vector<uint8_t> body;
    // The sender aborted the message; `abort` tells why and `body` is empty.
    bool aborted = false;
    ErrorMessage abort;
};

class ChunkAssembler {
  public:
    struct Limits {
        uint32_t max_message_size = 0;         // body bytes of one message; 0 = no limit
        uint32_t max_chunk_count = 0;          // 0 = no limit
        std::size_t max_pending_messages = 8;  // messages partly received at once
    };
    // The parts of an unfinished message are held in blocks of this size, each filled before
    // the next is taken.
    static constexpr std::size_t kBlockSize = 64 * 1024;

    // Asked before the assembler allocates for a message (a block, or the body its parts are
    // joined into): may it hold `bytes` in all, what it holds already included?
    using MayHold = std::function<bool(std::size_t bytes)>;

    explicit ChunkAssembler(Limits limits) : limits_(limits) {}
    ChunkAssembler() : ChunkAssembler(Limits{}) {}

    // Takes one whole chunk (header included) of type MSG, OPN or CLO. Yields the message once
    // its final or abort chunk is in, nullopt while more chunks are due. Errors (after which the
    // connection is to be closed): BadTcpMessageTooLarge, BadTcpMessageTypeInvalid,
    // BadDecodingError, BadSequenceNumberInvalid, BadTcpNotEnoughResources (too many messages
    // pending, or `may_hold` refused the memory the chunk needs).
    runtime::Result<std::optional<ReceivedMessage>, StatusCode> add_chunk(
        std::span<const uint8_t> chunk, const MayHold& may_hold = {});

    std::size_t pending_messages() const { return pending_.size(); }
    // The bytes allocated for the messages partly received.
    std::size_t held_bytes() const;

  private:
    struct Pending {
        ReceivedMessage message;  // its body is filled by the final chunk
        uint32_t chunk_count = 0;
        std::size_t size = 0;  // body bytes received
        std::vector<std::vector<uint8_t>> blocks;

        // The bytes hold(part) allocates: the blocks it takes beyond the last one's room.
        std::size_t growth(std::size_t part) const;
        void hold(std::span<const uint8_t> part);
        void finish(std::span<const uint8_t> part);
    };
    Limits limits_;
    std::vector<Pending> pending_;
    std::size_t pending_bytes_ = 0;
    std::optional<uint32_t> last_sequence_;
};

}  // namespace uastack::transport
