/*
 * Splits an encoded message body into size-limited chunks for sending and reassembles received
 * chunks into whole messages. Each outgoing chunk is a prefix from write_prefix followed by a
 * slice of body, and its size field at byte 4 is patched once the chunk is complete. plan_chunks
 * sizes the slices from the negotiated send buffer and rejects bodies the limits forbid.
 * split_message, append_message_chunks and frame_message_in_place emit the same chunks into
 * separate vectors, one shared buffer or the body's own buffer, while ChunkStream frames a body
 * that arrives in pieces and keeps totals across calls. ChunkAssembler checks incoming sequence
 * order, buffers intermediate chunks per request id in fixed-size blocks, and yields a message
 * when its final or abort chunk arrives.
 */
#include "uastack/transport/chunking.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "uastack/encoding/binary.hpp"
#include "uastack/status_codes.hpp"

namespace uastack::transport {

namespace {

// Field order is header, then the asymmetric security header for OpenChannel or the token id
// otherwise, then sequence number and request id; callers patch the real size at byte 4 after the
// body is written.
void write_prefix(BinaryWriter& w, const ChunkPrefix& prefix, ChunkType chunk_type,
                  uint32_t sequence_number) {
    write_message_header(w, MessageHeader{prefix.type, chunk_type, 0});  // size patched later
    w.write(prefix.channel_id);
    if (prefix.type == MessageType::OpenChannel) {
        encode(w, prefix.asymmetric.security_policy_uri);
        encode(w, prefix.asymmetric.sender_certificate);
        encode(w, prefix.asymmetric.receiver_certificate_thumbprint);
    } else {
        w.write(prefix.token_id);
    }
    w.write(sequence_number);
    w.write(prefix.request_id);
}

// Every chunk of one message shares this prefix length. Symmetric types have a fixed length;
// OpenChannel carries variable-length strings and certificates, so it is measured by writing a
// throwaway prefix. frame_message_in_place relies on this equalling what write_prefix emits.
std::size_t prefix_size(const ChunkPrefix& prefix) {
    if (prefix.type != MessageType::OpenChannel) {
        // header, channel id, token id, sequence number, request id
        return kMessageHeaderSize + 4 * sizeof(uint32_t);
    }
    BinaryWriter w;
    write_prefix(w, prefix, ChunkType::Final, 0);
    return w.size();
}

// Only these types are accepted by ChunkAssembler; any other is rejected as an invalid message
// type.
bool is_chunked_type(MessageType type) {
    return type == MessageType::Message || type == MessageType::OpenChannel ||
           type == MessageType::CloseChannel;
}

// Whether `next` may follow `last` (exactly one more, or a wrap from the top to below 1024).
bool follows(uint32_t last, uint32_t next) {
    // Near the top of the range either step is allowed; elsewhere only the exact successor passes,
    // so repeats and gaps are rejected.
    if (last >= SequenceCounter::kWrapAbove) {
        return next == last + 1 || next < 1024;
    }
    return next == last + 1;
}

}  // namespace

namespace {

// Slicing of one body: every chunk except the last carries exactly room bytes.
struct ChunkPlan {
    std::size_t room = 0;  // body bytes per chunk
    // Number of chunks, at least 1, so an empty body still yields one empty final chunk.
    std::size_t count = 0;
};

// Zero-valued limits mean no limit. Example: room 100 and a 250-byte body give count (250+99)/100
// = 3, slices of 100, 100 and 50. No sequence number is drawn here, so a rejected message consumes
// none.
runtime::Result<ChunkPlan, StatusCode> plan_chunks(const ChunkPrefix& prefix,
                                                   std::span<const uint8_t> body,
                                                   const NegotiatedLimits& limits) {
    if (limits.max_send_message_size != 0 && body.size() > limits.max_send_message_size) {
        return runtime::Err(status::BadTcpMessageTooLarge);
    }
    std::size_t overhead = prefix_size(prefix);
    // If the prefix alone fills the buffer no body byte fits, and the subtraction for room would
    // be zero or wrap.
    if (limits.send_buffer_size <= overhead) {
        return runtime::Err(status::BadTcpInternalError);
    }
    ChunkPlan plan;
    plan.room = limits.send_buffer_size - overhead;
    plan.count = std::max<std::size_t>(1, (body.size() + plan.room - 1) / plan.room);
    if (limits.max_send_chunk_count != 0 && plan.count > limits.max_send_chunk_count) {
        return runtime::Err(status::BadTcpMessageTooLarge);
    }
    return plan;
}

// Appends chunk `index` of the plan to `w`.
void write_chunk(BinaryWriter& w, const ChunkPrefix& prefix, std::span<const uint8_t> body,
                 const ChunkPlan& plan, std::size_t index, SequenceCounter& sequence) {
    // The size patch is relative to start because w may already hold earlier chunks.
    std::size_t start = w.size();
    std::size_t offset = index * plan.room;
    // The inner min keeps the subtraction from wrapping if offset lies past the body; the last
    // slice gets the remainder, 50 in the 250/100 example.
    std::size_t size = std::min(plan.room, body.size() - std::min(offset, body.size()));
    bool last = index + 1 == plan.count;
    // Only the plan's last chunk is Final, and each chunk draws its own sequence number.
    write_prefix(w, prefix, last ? ChunkType::Final : ChunkType::Intermediate, sequence.next());
    w.write_bytes(body.subspan(offset, size));
    w.patch_u32(start + 4, static_cast<uint32_t>(w.size() - start));
}

}  // namespace

runtime::Result<std::vector<std::vector<uint8_t>>, StatusCode> split_message(
    const ChunkPrefix& prefix, std::span<const uint8_t> body, SequenceCounter& sequence,
    const NegotiatedLimits& limits) {
    auto plan = plan_chunks(prefix, body, limits);
    if (!plan) {
        return runtime::Err(plan.error());
    }
    std::vector<std::vector<uint8_t>> chunks;
    chunks.reserve(plan->count);
    for (std::size_t i = 0; i < plan->count; ++i) {
        BinaryWriter w;
        // One send buffer's worth, or less when the body plus some slack is smaller.
        w.buffer().reserve(std::min<std::size_t>(limits.send_buffer_size, body.size() + 64));
        write_chunk(w, prefix, body, *plan, i, sequence);
        chunks.push_back(w.take());
    }
    return chunks;
}

// Same chunks as split_message, written one after another through a writer over out; when the plan
// fails, out and sequence are untouched.
StatusCode append_message_chunks(const ChunkPrefix& prefix, std::span<const uint8_t> body,
                                 SequenceCounter& sequence, const NegotiatedLimits& limits,
                                 std::vector<uint8_t>& out) {
    auto plan = plan_chunks(prefix, body, limits);
    if (!plan) {
        return plan.error();
    }
    BinaryWriter w(out);
    for (std::size_t i = 0; i < plan->count; ++i) {
        write_chunk(w, prefix, body, *plan, i, sequence);
    }
    return status::Good;
}

// Avoids a second buffer: the vector grows by one prefix per chunk, slices move to their final
// places, then prefixes fill the gaps. With room 100, overhead 20 and 250 bytes, the buffer grows
// to 310, slices move from 200, 100 and 0 to 260, 140 and 20, and prefixes land at 0, 120 and 240.
StatusCode frame_message_in_place(const ChunkPrefix& prefix, std::vector<uint8_t>& buffer,
                                  SequenceCounter& sequence, const NegotiatedLimits& limits) {
    auto plan = plan_chunks(prefix, buffer, limits);
    if (!plan) {
        return plan.error();
    }
    const std::size_t overhead = prefix_size(prefix);
    const std::size_t body_size = buffer.size();
    buffer.resize(body_size + plan->count * overhead);
    // From the last part to the first: each moves back by the headers of the chunks up to its own.
    for (std::size_t i = plan->count; i-- > 0;) {
        const std::size_t offset = i * plan->room;
        const std::size_t size = std::min(plan->room, body_size - std::min(offset, body_size));
        if (size > 0) {
            // The target offset + (i+1)*overhead equals i*(room+overhead)+overhead, just past the
            // slice's own prefix; each slice moves to a higher address, so the last-to-first order
            // keeps later slices from being overwritten before they move, and memmove handles the
            // overlap.
            std::memmove(buffer.data() + offset + (i + 1) * overhead, buffer.data() + offset, size);
        }
    }
    BinaryWriter header;
    for (std::size_t i = 0; i < plan->count; ++i) {
        const std::size_t offset = i * plan->room;
        const std::size_t size = std::min(plan->room, body_size - std::min(offset, body_size));
        const bool last = i + 1 == plan->count;
        // Reusing one writer, clearing puts each prefix at byte 0 so the patch at byte 4 reaches
        // its size field.
        header.buffer().clear();
        write_prefix(header, prefix, last ? ChunkType::Final : ChunkType::Intermediate,
                     sequence.next());
        header.patch_u32(4, static_cast<uint32_t>(overhead + size));
        // Copies exactly overhead bytes, which matches because prefix_size measures the same
        // write_prefix output.
        std::memcpy(buffer.data() + i * (plan->room + overhead), header.buffer().data(), overhead);
    }
    return status::Good;
}

// Same slicing as plan_chunks without the limit checks; 0 when no body byte fits in a send buffer.
std::size_t framed_message_size(const ChunkPrefix& prefix, std::size_t body_size,
                                const NegotiatedLimits& limits) {
    const std::size_t overhead = prefix_size(prefix);
    if (limits.send_buffer_size <= overhead) {
        return 0;
    }
    const std::size_t room = limits.send_buffer_size - overhead;
    const std::size_t count = std::max<std::size_t>(1, (body_size + room - 1) / room);
    return body_size + count * overhead;
}

// The message-size limit, tightened to chunk count times room when the chunk count is limited; 0
// comes back when neither bounds the body, following the zero-means-unlimited use of
// max_send_message_size.
std::size_t largest_message_body(const ChunkPrefix& prefix, const NegotiatedLimits& limits) {
    std::size_t largest = limits.max_send_message_size;
    std::size_t overhead = prefix_size(prefix);
    if (limits.max_send_chunk_count != 0 && limits.send_buffer_size > overhead) {
        std::size_t by_chunks =
            std::size_t{limits.max_send_chunk_count} * (limits.send_buffer_size - overhead);
        largest = largest == 0 ? by_chunks : std::min(largest, by_chunks);
    }
    return largest;
}

// A room_ of 0 marks a buffer too small for any body; frame then fails and framed_size returns 0.
ChunkStream::ChunkStream(ChunkPrefix prefix, const NegotiatedLimits& limits)
    : prefix_(std::move(prefix)), limits_(limits) {
    const std::size_t overhead = prefix_size(prefix_);
    room_ = limits_.send_buffer_size > overhead ? limits_.send_buffer_size - overhead : 0;
}

namespace {

// Portion of a buffered body that frame emits in one call.
struct StreamPart {
    std::size_t size = 0;   // body bytes
    std::size_t count = 0;  // chunks
};

// Full chunks only, unless this is the end; the final chunk may be empty.
StreamPart stream_part(std::size_t room, std::size_t body_size, bool last) {
    // Example with room 100 and 250 bytes: not last gives 200 bytes in 2 chunks, leaving 50; last
    // gives 250 bytes in 3 chunks. A non-final body shorter than room gives 0 chunks.
    if (room == 0) {
        return {};
    }
    if (last) {
        return {body_size, std::max<std::size_t>(1, (body_size + room - 1) / room)};
    }
    return {body_size - body_size % room, body_size / room};
}

}  // namespace

std::size_t ChunkStream::framed_size(std::size_t body_size, bool last) const {
    const StreamPart part = stream_part(room_, body_size, last);
    // send_buffer_size minus room_ is the prefix length, so this is what frame would append for
    // the same arguments.
    return part.size + part.count * (limits_.send_buffer_size - room_);
}

// Frames the whole chunks available in body, plus the remainder when last, and erases what it
// framed so more data can be appended behind the tail. Limits apply to totals over all calls on
// this stream.
StatusCode ChunkStream::frame(std::vector<uint8_t>& body, bool last, SequenceCounter& sequence,
                              std::vector<uint8_t>& out) {
    if (room_ == 0) {
        return status::BadTcpInternalError;
    }
    const auto [size, count] = stream_part(room_, body.size(), last);
    // Not enough for a full chunk and not the end: nothing is written and body keeps its bytes.
    if (count == 0) {
        return status::Good;
    }
    // All checks run before any output or sequence number, so a rejected call leaves body, out and
    // sequence unchanged.
    if (limits_.max_send_message_size != 0 && framed_ + size > limits_.max_send_message_size) {
        return status::BadTcpMessageTooLarge;
    }
    if (limits_.max_send_chunk_count != 0 && chunks_ + count > limits_.max_send_chunk_count) {
        return status::BadTcpMessageTooLarge;
    }
    const std::span<const uint8_t> part(body.data(), size);
    BinaryWriter w(out);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = w.size();
        const std::size_t offset = i * room_;
        const std::size_t length = std::min(room_, size - std::min(offset, size));
        // Earlier calls emit only Intermediate chunks; the Final type goes on the very last chunk
        // of the last call.
        const bool final_chunk = last && i + 1 == count;
        write_prefix(w, prefix_, final_chunk ? ChunkType::Final : ChunkType::Intermediate,
                     sequence.next());
        w.write_bytes(part.subspan(offset, length));
        w.patch_u32(start + 4, static_cast<uint32_t>(w.size() - start));
    }
    body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(size));
    chunks_ += count;
    framed_ += size;
    return status::Good;
}

// The abort chunk counts toward the stream's chunk total.
void ChunkStream::abort(const ErrorMessage& error, SequenceCounter& sequence,
                        std::vector<uint8_t>& out) {
    const std::vector<uint8_t> chunk = make_abort_chunk(prefix_, sequence, error);
    out.insert(out.end(), chunk.begin(), chunk.end());
    ++chunks_;
}

// The prefix is followed by the error code and reason; with a fresh writer the chunk starts at
// byte 0, so the size field is at byte 4.
std::vector<uint8_t> make_abort_chunk(const ChunkPrefix& prefix, SequenceCounter& sequence,
                                      const ErrorMessage& error) {
    BinaryWriter w;
    write_prefix(w, prefix, ChunkType::Abort, sequence.next());
    encode(w, error.error);
    encode(w, error.reason);
    w.patch_u32(4, static_cast<uint32_t>(w.size()));
    return w.take();
}

// Takes exactly one whole chunk. Returns an empty optional while intermediate chunks are buffered
// and the message once its final or abort chunk arrives; may_hold, when set, can refuse growth
// with BadTcpNotEnoughResources.
runtime::Result<std::optional<ReceivedMessage>, StatusCode> ChunkAssembler::add_chunk(
    std::span<const uint8_t> chunk, const MayHold& may_hold) {
    // No size cap here; instead the size field must equal the chunk's real length.
    auto header = parse_message_header(chunk, UINT32_MAX);
    if (!header) {
        return runtime::Err(header.error());
    }
    if (!is_chunked_type(header->type)) {
        return runtime::Err(status::BadTcpMessageTypeInvalid);
    }
    if (header->message_size != chunk.size()) {
        return runtime::Err(status::BadDecodingError);
    }
    // Prefix strings are capped at kMaxEndpointUrlLength and byte strings at the chunk length.
    DecodeLimits header_limits;
    header_limits.max_string_length = kMaxEndpointUrlLength;
    header_limits.max_byte_string_length = chunk.size();
    BinaryReader r(chunk.subspan(kMessageHeaderSize), header_limits);

    ReceivedMessage parsed;
    parsed.type = header->type;
    StatusCode s = decode(r, parsed.channel_id);
    if (s.is_good() && header->type == MessageType::OpenChannel) {
        s = decode(r, parsed.asymmetric.security_policy_uri);
        if (s.is_good()) {
            s = decode(r, parsed.asymmetric.sender_certificate);
        }
        if (s.is_good()) {
            s = decode(r, parsed.asymmetric.receiver_certificate_thumbprint);
        }
    } else if (s.is_good()) {
        s = decode(r, parsed.token_id);
    }
    if (s.is_good()) {
        s = decode(r, parsed.sequence_number);
    }
    if (s.is_good()) {
        s = decode(r, parsed.request_id);
    }
    // Any field failure is reported as BadDecodingError, whatever decode returned.
    if (s.is_bad()) {
        return runtime::Err(status::BadDecodingError);
    }
    // Sequence numbers are checked across all requests, and the first chunk seen sets the start.
    // The number is stored before the checks below, so a chunk rejected later still advances it.
    if (last_sequence_ && !follows(*last_sequence_, parsed.sequence_number)) {
        return runtime::Err(status::BadSequenceNumberInvalid);
    }
    last_sequence_ = parsed.sequence_number;

    // Chunks are matched by request id alone; type and channel are compared further down.
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
        return p.message.request_id == parsed.request_id;
    });
    auto part = r.rest();

    // An abort drops any buffered chunks for the request and returns a message flagged aborted
    // with the decoded error, even when no earlier chunk arrived.
    if (header->chunk_type == ChunkType::Abort) {
        if (it != pending_.end()) {
            pending_bytes_ -= it->size;
            pending_.erase(it);
        }
        parsed.aborted = true;
        BinaryReader error_reader(part, header_limits);
        if (decode(error_reader, parsed.abort.error).is_bad() ||
            decode(error_reader, parsed.abort.reason).is_bad()) {
            return runtime::Err(status::BadDecodingError);
        }
        return std::optional<ReceivedMessage>(std::move(parsed));
    }

    if (it == pending_.end()) {
        if (pending_.size() >= limits_.max_pending_messages) {
            return runtime::Err(status::BadTcpNotEnoughResources);
        }
        pending_.emplace_back().message = std::move(parsed);
        it = pending_.end() - 1;
    } else {
        // A matching request id with a different type or channel is rejected.
        if (it->message.type != parsed.type || it->message.channel_id != parsed.channel_id) {
            return runtime::Err(status::BadTcpMessageTypeInvalid);
        }
        it->message.sequence_number = parsed.sequence_number;
    }

    Pending& pending = *it;
    ++pending.chunk_count;
    if (limits_.max_chunk_count != 0 && pending.chunk_count > limits_.max_chunk_count) {
        return runtime::Err(status::BadTcpMessageTooLarge);
    }
    // The message alone and the sum over all pending messages are both capped by max_message_size,
    // where zero means no cap.
    if (limits_.max_message_size != 0 &&
        (pending.size + part.size() > limits_.max_message_size ||
         pending_bytes_ + part.size() > limits_.max_message_size)) {
        return runtime::Err(status::BadTcpMessageTooLarge);
    }
    // The final chunk allocates the whole body; its blocks are freed only as they are copied.
    const bool intermediate = header->chunk_type == ChunkType::Intermediate;
    const std::size_t growth =
        intermediate ? pending.growth(part.size()) : pending.size + part.size();
    // held_bytes counts block capacity, so the test covers what would be allocated, not only what
    // is filled.
    if (growth > 0 && may_hold && !may_hold(held_bytes() + growth)) {
        return runtime::Err(status::BadTcpNotEnoughResources);
    }
    // Added per part; the final branch subtracts the whole body, which equals every part added for
    // the message.
    pending_bytes_ += part.size();
    if (intermediate) {
        pending.hold(part);
        return std::optional<ReceivedMessage>();
    }
    // Any chunk type besides Intermediate and Abort completes the message.
    pending.finish(part);
    ReceivedMessage done = std::move(pending.message);
    pending_bytes_ -= done.body.size();
    pending_.erase(it);
    return std::optional<ReceivedMessage>(std::move(done));
}

// Blocks filled one after another hold the bytes received and at most one block more, where one
// growing buffer would hold up to twice them and copy them over and over.
constexpr std::size_t kPartBlockSize = ChunkAssembler::kBlockSize;

// Zero when part fits the free space of the last block, else the overflow rounded up to whole
// blocks. Example with blocks of 16, 10 bytes free and a 30-byte part: (20+15)/16*16 = 32, two new
// blocks.
std::size_t ChunkAssembler::Pending::growth(std::size_t part) const {
    const std::size_t room = blocks.empty() ? 0 : blocks.back().capacity() - blocks.back().size();
    if (part <= room) {
        return 0;
    }
    return (part - room + kPartBlockSize - 1) / kPartBlockSize * kPartBlockSize;
}

void ChunkAssembler::Pending::hold(std::span<const uint8_t> part) {
    size += part.size();
    while (!part.empty()) {
        // A new block opens only when the last is full, so every block before the last is filled
        // to capacity.
        if (blocks.empty() || blocks.back().size() == blocks.back().capacity()) {
            blocks.emplace_back().reserve(kPartBlockSize);
        }
        auto& block = blocks.back();
        std::size_t count = std::min(part.size(), block.capacity() - block.size());
        block.insert(block.end(), part.begin(), part.begin() + count);
        part = part.subspan(count);
    }
}

void ChunkAssembler::Pending::finish(std::span<const uint8_t> part) {
    auto& body = message.body;
    // One allocation for the full body; blocks are copied in order and the final part goes last.
    body.reserve(size + part.size());
    for (auto& block : blocks) {
        body.insert(body.end(), block.begin(), block.end());
        std::vector<uint8_t>().swap(block);  // the bytes are held once, even while copied
    }
    // Emptied blocks are dropped so held_bytes no longer counts them.
    blocks.clear();
    body.insert(body.end(), part.begin(), part.end());
    size = body.size();
}

// Completed bodies are handed out in add_chunk, so only the blocks of unfinished messages count.
std::size_t ChunkAssembler::held_bytes() const {
    std::size_t held = 0;
    for (const auto& pending : pending_) {
        for (const auto& block : pending.blocks) {
            held += block.capacity();
        }
    }
    return held;
}

}  // namespace uastack::transport
