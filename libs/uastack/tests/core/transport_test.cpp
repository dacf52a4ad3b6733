/*
 * Unit tests of the UA TCP transport. They cover the connection messages (Hello, Acknowledge,
 * Error, ReverseHello) and their header checks, and buffer negotiation on both sides. They also
 * cover splitting bodies into chunks and reassembling them under size, count, sequence and memory
 * limits, secure channel token handling, and real Connection objects over a loopback socket. Chunk
 * tests share make_body for recognisable payloads, small_chunks for an 8192-byte send buffer and
 * chunk_of for single chunks of any size and letter. Connection tests pair a coroutine on each
 * side of a Loopback acceptor, while send_raw and last_error drive a server-side Connection with
 * hand-made bytes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "qv_test/wait.hpp"
#include "uastack/encoding/message_codec.hpp"
#include "uastack/status_codes.hpp"
#include "uastack/transport/chunking.hpp"
#include "uastack/transport/connection.hpp"
#include "uastack/transport/secure_channel.hpp"
#include "uastack/transport/ua_tcp.hpp"

namespace uastack::transport {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using runtime::Task;
using tcp = boost::asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Connection messages and negotiation

TEST(UaTcpTest, HelloKnownBytesAndRoundTrip) {
    // The fields in order are protocol version, receive buffer, send buffer, max message size, max
    // chunk count and endpoint URL.
    HelloMessage hello{0, 65536, 65536, 0, 0, UaString("opc.tcp://a")};
    auto bytes = encode_hello(hello);
    // The size adds up as 8 header bytes, five 4-byte fields, a 4-byte string length and the 11
    // characters of the URL. That gives 43, the size written into byte 4.
    ASSERT_EQ(bytes.size(), 8u + 20u + 4u + 11u);
    // The header holds type HEL, chunk letter F and the little-endian size 43.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{'H', 'E', 'L', 'F', 43, 0, 0, 0}));
    // The decoders take only the body, so the 8-byte header is skipped.
    auto decoded = decode_hello(std::span(bytes).subspan(8));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, hello);

    ErrorMessage error{status::BadTcpMessageTooLarge, UaString("too big")};
    auto error_bytes = encode_error(error);
    EXPECT_EQ(*decode_error(std::span(error_bytes).subspan(8)), error);

    ReverseHelloMessage rhe{UaString("urn:server"), UaString("opc.tcp://s:4840")};
    auto rhe_bytes = encode_reverse_hello(rhe);
    // ReverseHello is written with type RHE and chunk letter F.
    EXPECT_EQ(std::string(rhe_bytes.begin(), rhe_bytes.begin() + 4), "RHEF");
    EXPECT_EQ(*decode_reverse_hello(std::span(rhe_bytes).subspan(8)), rhe);
}

TEST(UaTcpTest, HeaderErrors) {
    struct Case {
        Bytes bytes;
        StatusCode expected;
    };
    // Each header alone is enough to fail. The cases are an unknown type, an unknown chunk letter
    // and a Hello marked intermediate. Then come a size of 4, smaller than the header itself; a
    // size of 65536, over the 8192 limit; and a header cut off after three bytes.
    const Case cases[] = {
        {{'X', 'Y', 'Z', 'F', 16, 0, 0, 0}, status::BadTcpMessageTypeInvalid},
        {{'M', 'S', 'G', 'Q', 16, 0, 0, 0}, status::BadTcpMessageTypeInvalid},
        {{'H', 'E', 'L', 'C', 16, 0, 0, 0}, status::BadTcpMessageTypeInvalid},
        {{'M', 'S', 'G', 'F', 4, 0, 0, 0}, status::BadDecodingError},
        {{'M', 'S', 'G', 'F', 0, 0, 1, 0}, status::BadTcpMessageTooLarge},
        // Just past the 8192-byte limit: one byte, and a whole header's worth.
        {{'M', 'S', 'G', 'F', 0x01, 0x20, 0, 0}, status::BadTcpMessageTooLarge},
        {{'M', 'S', 'G', 'F', 0x08, 0x20, 0, 0}, status::BadTcpMessageTooLarge},
        {{'M', 'S', 'G'}, status::BadDecodingError},
    };
    for (const auto& c : cases) {
        // 8192 is the limit passed in, and any declared size above it is refused even though the
        // rest of the header is well formed.
        auto header = parse_message_header(c.bytes, 8192);
        ASSERT_FALSE(header.ok());
        EXPECT_EQ(header.error(), c.expected);
    }
    // 0x2000 is 8192, exactly the limit, which is accepted. The C letter maps to
    // ChunkType::Intermediate.
    auto ok = parse_message_header(Bytes{'M', 'S', 'G', 'C', 0, 0x20, 0, 0}, 8192);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->type, MessageType::Message);
    EXPECT_EQ(ok->chunk_type, ChunkType::Intermediate);
    EXPECT_EQ(ok->message_size, 8192u);
}

TEST(UaTcpTest, Negotiation) {
    TransportLimits server;
    server.receive_buffer_size = 16384;
    server.send_buffer_size = 65536;
    server.max_message_size = 1 << 20;
    server.max_chunk_count = 100;
    // The client offers receive 32768, send 8192, max message 4096 and 3 chunks. The server's send
    // buffer becomes min(65536, 32768) = 32768 and its receive buffer min(16384, 8192) = 8192. The
    // client's 4096 and 3 then bound what the server sends.
    HelloMessage hello{0, 32768, 8192, 4096, 3, UaString("opc.tcp://x")};
    auto negotiated = negotiate_as_server(hello, server);
    ASSERT_TRUE(negotiated.ok());
    EXPECT_EQ(negotiated->limits.send_buffer_size, 32768u);
    EXPECT_EQ(negotiated->limits.receive_buffer_size, 8192u);
    EXPECT_EQ(negotiated->limits.max_send_message_size, 4096u);
    EXPECT_EQ(negotiated->limits.max_send_chunk_count, 3u);
    // The server's own max_message_size bounds what it receives.
    EXPECT_EQ(negotiated->limits.max_receive_message_size, 1u << 20);
    EXPECT_EQ(negotiated->acknowledge.receive_buffer_size, 8192u);
    EXPECT_EQ(negotiated->acknowledge.send_buffer_size, 32768u);

    // The client mirrors the acknowledge. It sends in 8192-byte buffers because the server
    // receives in them, and takes the server's 1 MiB as its send limit.
    auto client = negotiate_as_client(hello, negotiated->acknowledge);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client->send_buffer_size, 8192u);
    EXPECT_EQ(client->receive_buffer_size, 32768u);
    EXPECT_EQ(client->max_send_message_size, 1u << 20);

    // What the server sends stays within its own max message size, whatever the client
    // announces: a larger size, or none at all.
    for (std::uint32_t announced : {0u, 1u << 21, 0xffffffffu}) {
        SCOPED_TRACE(announced);
        // announced fills the max message size field. Whether it is 0, 2 MiB or the largest
        // uint32, the server's send limit stays at its own 1 MiB.
        HelloMessage greedy{0, 32768, 8192, announced, 0, UaString("opc.tcp://x")};
        auto capped = negotiate_as_server(greedy, server);
        ASSERT_TRUE(capped.ok());
        EXPECT_EQ(capped->limits.max_send_message_size, 1u << 20);
    }

    // A client receive buffer of 1024 is refused outright rather than adopted.
    HelloMessage tiny{0, 1024, 8192, 0, 0, UaString("opc.tcp://x")};
    EXPECT_EQ(negotiate_as_server(tiny, server).error(), status::BadConnectionRejected);
    // This acknowledge gives the server a send buffer of 65536, above the 32768 the client offered
    // to receive. The client rejects the connection rather than accept a size larger than it
    // offered.
    AcknowledgeMessage grown{0, 8192, 65536, 0, 0};
    EXPECT_EQ(negotiate_as_client(hello, grown).error(), status::BadConnectionRejected);
}

TEST(UaTcpTest, EndpointUrls) {
    // The same parser as in the endpoint URL tests, reached through the transport header. It
    // covers the default port 4840, the brackets removed from IPv6 and five malformed URLs.
    auto url = parse_endpoint_url("opc.tcp://localhost:48010/path/x");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->host, "localhost");
    EXPECT_EQ(url->port, 48010);
    EXPECT_EQ(url->path, "/path/x");
    EXPECT_EQ(parse_endpoint_url("opc.tcp://h")->port, 4840);
    EXPECT_EQ(parse_endpoint_url("opc.tcp://[::1]:4841")->host, "::1");
    for (const char* bad :
         {"http://h:1", "opc.tcp://:1", "opc.tcp://h:0", "opc.tcp://h:70000", "opc.tcp://h:x"}) {
        EXPECT_FALSE(parse_endpoint_url(bad).ok()) << bad;
    }
}

// ---------------------------------------------------------------------------------------------
// Chunks

Bytes make_body(std::size_t size) {
    // Byte i is i*7 modulo 256, so a dropped or misplaced byte usually changes the content and
    // shows up in the comparison.
    Bytes body(size);
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<uint8_t>(i * 7);
    }
    return body;
}

NegotiatedLimits small_chunks() {
    // Only the send buffer is set, to 8192. Each test that needs a message size or chunk count
    // limit sets it on its own copy.
    NegotiatedLimits limits;
    limits.send_buffer_size = 8192;
    return limits;
}

TEST(ChunkingTest, SplitsAndReassembles) {
    // A size of 0 still takes one chunk, 8168 fills one exactly, and 8169 spills one byte into a
    // second. 100000 needs ceil(100000 / 8168) = 13 chunks.
    for (std::size_t size : {0u, 1u, 8168u, 8169u, 100000u}) {
        SCOPED_TRACE(size);
        // The prefix fields are message type, channel id 7, token id 3, no asymmetric header and
        // request id 99. The counter starts at 50.
        ChunkPrefix prefix{MessageType::Message, 7, 3, {}, 99};
        SequenceCounter sequence(50);
        auto body = make_body(size);
        auto chunks = split_message(prefix, body, sequence, small_chunks());
        ASSERT_TRUE(chunks.ok());
        // 8 header + 4 channel + 4 token + 8 sequence header leave 8168 bytes per chunk.
        std::size_t expected_chunks = std::max<std::size_t>(1, (size + 8167) / 8168);
        ASSERT_EQ(chunks->size(), expected_chunks);

        // Receiver limits of 1 MiB per message, 100 chunks and 8 pending messages leave room for
        // every size tried.
        ChunkAssembler assembler({1 << 20, 100, 8});
        for (std::size_t i = 0; i < chunks->size(); ++i) {
            const auto& chunk = (*chunks)[i];
            EXPECT_LE(chunk.size(), 8192u);
            // Byte 3 is the chunk letter: C on every chunk but the last, which is F.
            EXPECT_EQ(chunk[3], i + 1 == chunks->size() ? 'F' : 'C');
            auto result = assembler.add_chunk(chunk);
            ASSERT_TRUE(result.ok()) << result.error();
            if (i + 1 < chunks->size()) {
                EXPECT_FALSE(result->has_value());
                continue;
            }
            ASSERT_TRUE(result->has_value());
            const ReceivedMessage& message = **result;
            EXPECT_EQ(message.type, MessageType::Message);
            EXPECT_EQ(message.channel_id, 7u);
            EXPECT_EQ(message.token_id, 3u);
            EXPECT_EQ(message.request_id, 99u);
            // Each chunk takes the next sequence number, and the message reports the last chunk's.
            // For 13 chunks that is 50 + 12 = 62.
            EXPECT_EQ(message.sequence_number, 50 + expected_chunks - 1);
            EXPECT_EQ(message.body, body);
        }
        EXPECT_EQ(assembler.pending_messages(), 0u);
    }
}

// Framed in place, a body becomes the very bytes append_message_chunks writes, and its size was
// known beforehand.
TEST(ChunkingTest, FramingInPlaceMatchesAppending) {
    const ChunkPrefix message{MessageType::Message, 7, 3, {}, 99};
    const ChunkPrefix open{MessageType::OpenChannel, 7, 0, AsymmetricSecurityHeader::none(), 1};
    // A MSG prefix and an OPN prefix with an asymmetric header have different header overheads.
    // Each is tried around the 8168-byte boundary.
    for (const ChunkPrefix* prefix : {&message, &open}) {
        for (std::size_t size : {0u, 1u, 8167u, 8168u, 8169u, 100000u}) {
            SCOPED_TRACE(size);
            auto body = make_body(size);
            SequenceCounter appending(50);
            Bytes appended;
            ASSERT_TRUE(append_message_chunks(*prefix, body, appending, small_chunks(), appended)
                            .is_good());
            SequenceCounter framing(50);
            // The body vector is reframed in place and must then equal the appended bytes.
            // framed_message_size must predict that length from the body size alone, and both
            // counters must end at the same next number.
            ASSERT_TRUE(frame_message_in_place(*prefix, body, framing, small_chunks()).is_good());
            EXPECT_EQ(body, appended);
            EXPECT_EQ(framed_message_size(*prefix, size, small_chunks()), appended.size());
            EXPECT_EQ(framing.peek(), appending.peek());
        }
    }
    // A body of three chunks under a two-chunk limit must be refused with the body left exactly as
    // it was.
    NegotiatedLimits limits = small_chunks();
    limits.max_send_chunk_count = 2;
    auto body = make_body(3 * 8168);
    SequenceCounter sequence;
    EXPECT_EQ(frame_message_in_place(message, body, sequence, limits),
              status::BadTcpMessageTooLarge);
    EXPECT_EQ(body, make_body(3 * 8168));
}

TEST(ChunkingTest, OpenChannelChunkCarriesPolicyNone) {
    ChunkPrefix prefix{MessageType::OpenChannel, 0, 0, AsymmetricSecurityHeader::none(), 1};
    SequenceCounter sequence;
    auto chunks = split_message(prefix, Bytes{0xAA}, sequence, small_chunks());
    ASSERT_TRUE(chunks.ok());
    const auto& chunk = chunks->front();
    // header, channel id 0, policy URI (length 47), null certificate and thumbprint,
    // sequence number 1, request id 1, body.
    Bytes expected = {'O', 'P', 'N', 'F', 0, 0, 0, 0, 0, 0, 0, 0, 47, 0, 0, 0};
    std::string uri = kSecurityPolicyNone;
    expected.insert(expected.end(), uri.begin(), uri.end());
    expected.insert(expected.end(),
                    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 1, 0, 0, 0, 0xAA});
    // The size field is filled in last, once the expected length is known. It fits in byte 4 since
    // the whole chunk is 80 bytes.
    expected[4] = static_cast<uint8_t>(expected.size());
    EXPECT_EQ(chunk, expected);

    // A default assembler accepts the chunk and hands back the policy None header it carried.
    ChunkAssembler assembler;
    auto message = assembler.add_chunk(chunk);
    ASSERT_TRUE(message.ok());
    ASSERT_TRUE(message->has_value());
    EXPECT_EQ((*message)->asymmetric, AsymmetricSecurityHeader::none());
    EXPECT_EQ((*message)->body, Bytes{0xAA});
}

TEST(ChunkingTest, SenderLimits) {
    ChunkPrefix prefix{MessageType::Message, 1, 1, {}, 1};
    SequenceCounter sequence;
    NegotiatedLimits limits = small_chunks();
    // With a message size limit of 1000, a body of 1001 bytes, one over, is refused.
    limits.max_send_message_size = 1000;
    EXPECT_EQ(split_message(prefix, make_body(1001), sequence, limits).error(),
              status::BadTcpMessageTooLarge);
    // A message size limit of zero leaves only the chunk count to apply. Two chunks carry 2 * 8168
    // bytes, so a body of three chunks fails and a body of two passes.
    limits.max_send_message_size = 0;
    limits.max_send_chunk_count = 2;
    EXPECT_EQ(split_message(prefix, make_body(3 * 8168), sequence, limits).error(),
              status::BadTcpMessageTooLarge);
    EXPECT_TRUE(split_message(prefix, make_body(2 * 8168), sequence, limits).ok());
}

// The largest body a sender may send is exactly what split_message takes.
TEST(ChunkingTest, LargestMessageBody) {
    ChunkPrefix prefix{MessageType::Message, 1, 1, {}, 1};
    struct Case {
        const char* what;
        std::uint32_t max_message_size;
        std::uint32_t max_chunk_count;
        std::size_t largest;
    };
    // largest_message_body returns 0 when neither limit is set. Otherwise it returns the smaller
    // of the message size and the chunk count times 8168: with 3 chunks (3 * 8168 = 24504), a
    // 10000 limit gives 10000 and a 30000 limit gives 24504.
    const Case cases[] = {
        {"no limits", 0, 0, 0},
        {"by the message size", 10000, 0, 10000},
        {"by the chunk count", 0, 2, 2 * 8168},
        {"the lower of the two", 10000, 3, 10000},
        {"the lower of the two, by chunks", 30000, 3, 3 * 8168},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NegotiatedLimits limits = small_chunks();
        limits.max_send_message_size = c.max_message_size;
        limits.max_send_chunk_count = c.max_chunk_count;
        EXPECT_EQ(largest_message_body(prefix, limits), c.largest);
        // A result of 0 means no bound, so there is no edge to probe. Otherwise the largest body
        // must split and one byte more must not.
        if (c.largest != 0) {
            SequenceCounter sequence;
            EXPECT_TRUE(split_message(prefix, make_body(c.largest), sequence, limits).ok());
            EXPECT_FALSE(split_message(prefix, make_body(c.largest + 1), sequence, limits).ok());
        }
    }
}

TEST(ChunkingTest, ReceiverLimitsAndFaults) {
    ChunkPrefix prefix{MessageType::Message, 1, 1, {}, 5};
    // Splits a body with the counter starting at first_sequence, so each case chooses the sequence
    // number of its first chunk.
    auto chunks_of = [&](std::size_t size, uint32_t first_sequence = 1) {
        SequenceCounter sequence(first_sequence);
        return *split_message(prefix, make_body(size), sequence, small_chunks());
    };
    // Feeds the chunks in order and returns the last result, stopping at the first error. With no
    // chunks it returns an empty optional.
    auto feed = [](ChunkAssembler& assembler, const std::vector<Bytes>& chunks) {
        runtime::Result<std::optional<ReceivedMessage>, StatusCode> last =
            std::optional<ReceivedMessage>();
        for (const auto& chunk : chunks) {
            last = assembler.add_chunk(chunk);
            if (!last.ok()) {
                break;
            }
        }
        return last;
    };

    // Message size and chunk count, each at its limit and one past it.
    struct LimitCase {
        const char* what;
        ChunkAssembler::Limits limits;
        std::size_t body_size;
        StatusCode expected;
    };
    // The limits read max message size, max chunk count and max pending messages. Zero turns off
    // the size and count limits. 2 * 8168 + 1 bytes need three chunks against a limit of two.
    const LimitCase limit_cases[] = {
        {"body at the size limit", {10000, 0, 8}, 10000, status::Good},
        {"body one byte over the size limit", {10000, 0, 8}, 10001, status::BadTcpMessageTooLarge},
        {"body far over the size limit", {10000, 0, 8}, 20000, status::BadTcpMessageTooLarge},
        {"chunks at the count limit", {0, 2, 8}, 2 * 8168, status::Good},
        {"one chunk over the count limit", {0, 2, 8}, 2 * 8168 + 1, status::BadTcpMessageTooLarge},
    };
    for (const auto& c : limit_cases) {
        SCOPED_TRACE(c.what);
        ChunkAssembler assembler(c.limits);
        auto result = feed(assembler, chunks_of(c.body_size));
        if (c.expected.is_good()) {
            ASSERT_TRUE(result.ok()) << result.error();
            ASSERT_TRUE(result->has_value());
            EXPECT_EQ((*result)->body.size(), c.body_size);
        } else {
            EXPECT_EQ(result.error(), c.expected);
        }
    }

    // Each chunk's sequence number is one more than the last; only after the top does it wrap,
    // and then to below 1024.
    struct SequenceCase {
        uint32_t last;
        uint32_t next;
        bool accepted;
    };
    // Before top, a number may only be followed by the next one. From top onward the next number
    // may be one more, or any number below 1024. Repeats and gaps are refused.
    constexpr uint32_t top = SequenceCounter::kWrapAbove;
    const SequenceCase sequence_cases[] = {
        {1, 2, true},
        {1, 3, false},
        {1, 1, false},
        {top - 1, top, true},
        {top - 1, 1, false},
        {top, top + 1, true},
        {top, 1, true},
        {top, 1023, true},
        {top, 1024, false},
        {top + 1, 1023, true},
        {top + 1, 1024, false},
        {0xFFFFFFFFu, 1, true},
        {0xFFFFFFFFu, 1024, false},
    };
    for (const auto& c : sequence_cases) {
        SCOPED_TRACE(::testing::Message() << c.last << " then " << c.next);
        ChunkAssembler assembler;
        // Each case sends one 10-byte message numbered last, then another numbered next, on a
        // fresh assembler, so only that pair is judged.
        ASSERT_TRUE(feed(assembler, chunks_of(10, c.last)).ok());
        auto result = feed(assembler, chunks_of(10, c.next));
        if (c.accepted) {
            EXPECT_TRUE(result.ok()) << result.error();
        } else {
            EXPECT_EQ(result.error(), status::BadSequenceNumberInvalid);
        }
    }

    // Only pending messages are limited, to 2. Each 9000-byte body needs two chunks, but only the
    // first is fed, so every request stays unfinished. Starting each at sequence number id keeps
    // 1, 2, 3 consecutive, and the third pending message is refused.
    ChunkAssembler pending_limited({0, 0, 2});
    for (uint32_t id = 1; id <= 3; ++id) {
        prefix.request_id = id;
        auto chunks = chunks_of(9000, id);
        auto result = pending_limited.add_chunk(chunks.front());
        if (id <= 2) {
            EXPECT_TRUE(result.ok());
        } else {
            EXPECT_EQ(result.error(), status::BadTcpNotEnoughResources);
        }
    }

    // Malformed: size field disagreeing with the chunk, truncated sequence header, HEL type.
    auto chunk = chunks_of(10).front();
    auto wrong_size = chunk;
    // Byte 4 is the low byte of the size field, so the declared size is now one more than the
    // bytes given.
    wrong_size[4] += 1;
    ChunkAssembler fresh;
    EXPECT_EQ(fresh.add_chunk(wrong_size).error(), status::BadDecodingError);
    // 20 bytes stop inside the 8-byte sequence header that starts at offset 16. The size field is
    // set to 20 to match, so only the truncation is at fault.
    Bytes truncated(chunk.begin(), chunk.begin() + 20);
    truncated[4] = 20;
    EXPECT_EQ(fresh.add_chunk(truncated).error(), status::BadDecodingError);
    // A Hello is a well-formed UA TCP message, but not a type the assembler takes as a chunk.
    auto hello = encode_hello(HelloMessage{});
    EXPECT_EQ(fresh.add_chunk(hello).error(), status::BadTcpMessageTypeInvalid);
}

TEST(ChunkingTest, AbortAndInterleaving) {
    ChunkAssembler assembler;
    // Sequence numbers in wire order: a[0] = 1, b[0] = 2, abort of a = 3.
    SequenceCounter sequence_a(1);
    SequenceCounter sequence_b(2);
    SequenceCounter sequence_abort(3);
    ChunkPrefix a{MessageType::Message, 1, 1, {}, 10};
    ChunkPrefix b{MessageType::Message, 1, 1, {}, 11};
    auto chunks_a = *split_message(a, make_body(9000), sequence_a, small_chunks());
    // Message a needs two chunks, of which only the first is ever sent; b fits in one.
    auto chunks_b = *split_message(b, make_body(20), sequence_b, small_chunks());
    // The abort chunk for request 10 takes sequence number 3 and carries the status with its
    // reason text.
    auto abort_a =
        make_abort_chunk(a, sequence_abort, {status::BadRequestTooLarge, UaString("no")});

    // The first half of a is held pending, and nothing is complete yet.
    EXPECT_FALSE(assembler.add_chunk(chunks_a[0])->has_value());
    // Another message in between completes on its own.
    auto done_b = assembler.add_chunk(chunks_b[0]);
    ASSERT_TRUE(done_b.ok());
    ASSERT_TRUE(done_b->has_value());
    EXPECT_EQ((*done_b)->request_id, 11u);
    // The abort drops the partial message of request 10.
    auto aborted = assembler.add_chunk(abort_a);
    ASSERT_TRUE(aborted.ok());
    ASSERT_TRUE(aborted->has_value());
    EXPECT_TRUE((*aborted)->aborted);
    EXPECT_EQ((*aborted)->request_id, 10u);
    EXPECT_EQ((*aborted)->abort.error, status::BadRequestTooLarge);
    // Nothing stays pending: b completed and a was discarded by its abort.
    EXPECT_EQ(assembler.pending_messages(), 0u);
}

// A chunk of `type` ('C', 'F') whose body part is `size` bytes, whatever the buffer size.
Bytes chunk_of(ChunkPrefix prefix, std::size_t size, char type, SequenceCounter& sequence) {
    NegotiatedLimits limits;
    // The send buffer is 64 bytes above the body, room for the 24 bytes of symmetric framing, so
    // the body fits in one chunk. The letter is then overwritten, which lets a test send an
    // intermediate chunk of any size.
    limits.send_buffer_size = static_cast<uint32_t>(size + 64);
    auto chunks = *split_message(prefix, make_body(size), sequence, limits);
    chunks.front()[3] = static_cast<uint8_t>(type);
    return chunks.front();
}

TEST(ChunkingTest, UnfinishedMessagesHoldTheirBytesAndAtMostOneBlockMore) {
    // Parts of changing sizes: smaller than a block, larger, and what is left of one.
    const std::size_t sizes[] = {1, 700, 65000, 13, 40000, 100000, 8191, 30000, 65536, 3};
    ChunkPrefix prefix{MessageType::Message, 1, 1, {}, 5};
    SequenceCounter sequence;
    ChunkAssembler assembler;
    std::size_t received = 0;
    std::size_t granted = 0;
    // The callback allows every request and records the largest amount asked for, so the test can
    // check the assembler asks before it holds.
    const ChunkAssembler::MayHold may_hold = [&](std::size_t bytes) {
        granted = std::max(granted, bytes);
        return true;
    };
    // Three rounds of C chunks keep one message unfinished across thirty parts. The shared counter
    // keeps their sequence numbers consecutive.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t size : sizes) {
            SCOPED_TRACE(::testing::Message() << received << " bytes, then " << size);
            auto added = assembler.add_chunk(chunk_of(prefix, size, 'C', sequence), may_hold);
            ASSERT_TRUE(added.ok()) << added.error();
            received += size;
            // What is held covers every byte received, plus at most one kBlockSize block of slack
            // beyond it.
            EXPECT_GE(assembler.held_bytes(), received);
            EXPECT_LE(assembler.held_bytes(), received + ChunkAssembler::kBlockSize);
            // Asked for before it was taken.
            EXPECT_LE(assembler.held_bytes(), granted);
        }
    }
    // The joined body is asked for too, beside the blocks it is copied from.
    auto done = assembler.add_chunk(chunk_of(prefix, 10, 'F', sequence), may_hold);
    ASSERT_TRUE(done.ok()) << done.error();
    ASSERT_TRUE(done->has_value());
    EXPECT_EQ((*done)->body.size(), received + 10);
    // The joined body is copied while the blocks still hold the parts, so at least twice the
    // received bytes were asked for at once.
    EXPECT_GE(granted, 2 * received);
    // Completing the message releases every block.
    EXPECT_EQ(assembler.held_bytes(), 0u);
}

TEST(ChunkingTest, MemoryRefusedEndsTheMessageWithNotEnoughResources) {
    ChunkPrefix prefix{MessageType::Message, 1, 1, {}, 5};
    constexpr std::size_t kPart = 50000;
    struct Case {
        const char* what;
        std::size_t budget;
        int parts;       // intermediate chunks of kPart bytes, then a final one of 10
        int refused_at;  // the chunk refused, -1 for none
    };
    const Case cases[] = {
        {"room for the parts and their join", 1 << 20, 8, -1},
        {"the parts pass the budget", 200000, 8, 3},
        // 400,000 bytes held fit; their join beside them does not.
        {"the join passes the budget", 600000, 8, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SequenceCounter sequence;
        ChunkAssembler assembler;
        auto may_hold = [&](std::size_t bytes) { return bytes <= c.budget; };
        int refused = -1;
        // The loop sends parts intermediate chunks of 50000 bytes, then one final chunk of 10 at
        // index parts.
        for (int i = 0; i <= c.parts; ++i) {
            const bool last = i == c.parts;
            auto added = assembler.add_chunk(
                chunk_of(prefix, last ? 10 : kPart, last ? 'F' : 'C', sequence), may_hold);
            EXPECT_LE(assembler.held_bytes(), c.budget);
            if (!added.ok()) {
                // A refusal by may_hold surfaces as BadTcpNotEnoughResources, and the loop records
                // which chunk index it hit.
                EXPECT_EQ(added.error(), status::BadTcpNotEnoughResources);
                refused = i;
                break;
            }
            // Only the final chunk completes the message.
            EXPECT_EQ(added->has_value(), last);
        }
        EXPECT_EQ(refused, c.refused_at);
    }
}

// Aborted messages take their bytes with them: the limit of the bytes pending is not used up
// by messages given up.
TEST(ChunkingTest, AbortedMessagesLeaveTheirRoomToTheNext) {
    constexpr std::size_t kLimit = 10000;
    ChunkPrefix prefix{MessageType::Message, 1, 1, {}, 1};
    SequenceCounter sequence;
    // The limits are 10000 bytes per message, no chunk count limit and 8 pending.
    ChunkAssembler assembler({kLimit, 0, 8});
    for (uint32_t id = 1; id <= 3; ++id) {
        SCOPED_TRACE(id);
        prefix.request_id = id;
        // Each part is 9900 bytes. If an aborted message kept its bytes counted, the second
        // round's part would already pass the 10000 limit.
        auto part = assembler.add_chunk(chunk_of(prefix, kLimit - 100, 'C', sequence));
        ASSERT_TRUE(part.ok()) << part.error();
        auto aborted = assembler.add_chunk(
            make_abort_chunk(prefix, sequence, {status::BadRequestTooLarge, UaString("no")}));
        ASSERT_TRUE(aborted.ok()) << aborted.error();
        ASSERT_TRUE(aborted->has_value());
        EXPECT_TRUE((*aborted)->aborted);
    }
    EXPECT_EQ(assembler.held_bytes(), 0u);
    prefix.request_id = 4;
    // Request 4 then sends 5000 + 5000 = 10000 bytes, exactly the limit, and completes.
    EXPECT_TRUE(assembler.add_chunk(chunk_of(prefix, kLimit / 2, 'C', sequence)).ok());
    auto whole = assembler.add_chunk(chunk_of(prefix, kLimit / 2, 'F', sequence));
    ASSERT_TRUE(whole.ok()) << whole.error();
    ASSERT_TRUE(whole->has_value());
    EXPECT_EQ((*whole)->body.size(), kLimit);
}

// ---------------------------------------------------------------------------------------------
// Secure channel state

TEST(SecureChannelTest, IssueRenewAndTokens) {
    // The server channel has id 42 and lifetime bounds 10000 and 60000 ms. The second bound caps
    // the revised lifetime, so a request for 1,000,000 comes back as 60000.
    ServerSecureChannel server(42, {10'000, 60'000});
    ClientSecureChannel client;
    auto t0 = SteadyClock::now();

    // A Renew before any Issue is refused.
    auto renew_first = client.make_request(SecurityTokenRequestType::Renew, 30'000, 1);
    EXPECT_EQ(server.open(renew_first, AsymmetricSecurityHeader::none(), t0).error(),
              status::BadRequestTypeInvalid);

    auto issue = client.make_request(SecurityTokenRequestType::Issue, 1'000'000, 1);
    // Only policy None in mode None is accepted: another policy URI and Sign mode are each refused
    // with their own status.
    AsymmetricSecurityHeader other_policy{
        UaString("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"), {}, {}};
    EXPECT_EQ(server.open(issue, other_policy, t0).error(), status::BadSecurityPolicyRejected);
    auto signed_mode = issue;
    signed_mode.security_mode = MessageSecurityMode::Sign;
    EXPECT_EQ(server.open(signed_mode, AsymmetricSecurityHeader::none(), t0).error(),
              status::BadSecurityModeRejected);

    auto issued = server.open(issue, AsymmetricSecurityHeader::none(), t0);
    ASSERT_TRUE(issued.ok());
    EXPECT_EQ(issued->security_token.channel_id, 42u);
    EXPECT_EQ(issued->security_token.revised_lifetime, 60'000u);  // clamped
    EXPECT_EQ(client.accept_response(*issued, t0), status::Good);
    EXPECT_EQ(client.channel_id(), 42u);
    // The client schedules renewal at 75% of the revised lifetime, 0.75 * 60000 = 45000 ms after
    // acceptance. So it is not due at 44 s and is due at 46 s.
    EXPECT_EQ(client.renew_at(), t0 + 45'000ms);
    EXPECT_FALSE(client.renewal_due(t0 + 44s));
    EXPECT_TRUE(client.renewal_due(t0 + 46s));
    uint32_t first_token = client.token_id();
    // check_token tells a wrong channel id apart from an unknown token id on the right channel.
    EXPECT_EQ(server.check_token(42, first_token, t0), status::Good);
    EXPECT_EQ(server.check_token(41, first_token, t0), status::BadSecureChannelIdInvalid);
    EXPECT_EQ(server.check_token(42, first_token + 5, t0), status::BadSecureChannelTokenUnknown);
    // A second Issue on an open channel is refused like the early Renew.
    EXPECT_EQ(server.open(issue, AsymmetricSecurityHeader::none(), t0).error(),
              status::BadRequestTypeInvalid);

    // Renewing at t0 + 45 s with 20000 ms requested yields a new token id.
    auto renewed = server.open(client.make_request(SecurityTokenRequestType::Renew, 20'000, 2),
                               AsymmetricSecurityHeader::none(), t0 + 45s);
    ASSERT_TRUE(renewed.ok());
    EXPECT_NE(renewed->security_token.token_id, first_token);
    // The old token stays usable until the client uses the new one.
    EXPECT_EQ(server.check_token(42, first_token, t0 + 46s), status::Good);
    // Using the new token is what retires the old one, so the refusal on the next line must come
    // after this check.
    EXPECT_EQ(server.check_token(42, renewed->security_token.token_id, t0 + 46s), status::Good);
    EXPECT_EQ(server.check_token(42, first_token, t0 + 47s), status::BadSecureChannelTokenUnknown);

    // The renewed 20-second lifetime runs from 45 s. The channel is not expired at 65 s but is at
    // 71 s, so expiry falls some time past the bare lifetime.
    EXPECT_FALSE(server.expired(t0 + 45s + 20s));
    EXPECT_TRUE(server.expired(t0 + 45s + 26s));
}

TEST(SecureChannelTest, ClientRefusesARenewalAnswerOfAnotherChannel) {
    ServerSecureChannel server(42, {10'000, 60'000});
    ClientSecureChannel client;
    auto t0 = SteadyClock::now();
    auto issued = server.open(client.make_request(SecurityTokenRequestType::Issue, 60'000, 1),
                              AsymmetricSecurityHeader::none(), t0);
    ASSERT_TRUE(issued.ok());
    ASSERT_EQ(client.accept_response(*issued, t0), status::Good);
    const uint32_t token = client.token_id();

    auto renewed = server.open(client.make_request(SecurityTokenRequestType::Renew, 30'000, 2),
                               AsymmetricSecurityHeader::none(), t0 + 45s);
    ASSERT_TRUE(renewed.ok());
    auto foreign = *renewed;
    // Only the channel id is altered, so the refusal is about the id alone.
    foreign.security_token.channel_id = 43;
    EXPECT_EQ(client.accept_response(foreign, t0 + 45s), status::BadSecureChannelIdInvalid);
    // A refused answer leaves the channel id, token, lifetime and renewal time as they were after
    // the first token.
    EXPECT_EQ(client.channel_id(), 42u);
    EXPECT_EQ(client.token_id(), token);
    EXPECT_EQ(client.revised_lifetime_ms(), 60'000u);
    EXPECT_EQ(client.renew_at(), t0 + 45'000ms);
}

// ---------------------------------------------------------------------------------------------
// Connection over loopback

struct Loopback {
    // A pool of two threads. The acceptor binds port 0 on the IPv4 loopback so the system picks a
    // free port, and url() reads that port back.
    runtime::ThreadPool pool{2};
    tcp::acceptor acceptor{pool.executor(),
                           tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    std::string url() const {
        return "opc.tcp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    }
};

// A minimal server: handshake, OpenSecureChannel, answer one ReadRequest, expect CLO.
Task<std::string> serve_one(tcp::acceptor& acceptor) {
    auto [ec, socket] =
        co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
        co_return "accept failed";
    }
    TransportLimits limits;
    // Buffers of 8192 on both sides are what the client later checks as its negotiated send
    // buffer.
    limits.receive_buffer_size = 8192;
    limits.send_buffer_size = 8192;
    auto connection = Connection::create(std::move(socket), limits);
    auto hello = co_await connection->accept_hello();
    if (!hello) {
        co_return "hello: " + hello.error().name();
    }
    // Channel id 77 is what client_session expects after opening.
    ServerSecureChannel channel(77);
    for (;;) {
        // Each read yields one whole message, however many chunks it came in, as the 1000-item
        // request below shows.
        auto message = co_await connection->read_message();
        if (!message) {
            co_return "read: " + message.error().name();
        }
        auto decoded = decode_message(message->body);
        if (!decoded) {
            co_return "decode: " + decoded.error().name();
        }
        if (message->type == MessageType::OpenChannel) {
            auto& request = std::get<OpenSecureChannelRequest>(*decoded);
            auto response = channel.open(request, message->asymmetric);
            if (!response) {
                co_return "open: " + response.error().name();
            }
            connection->set_channel(channel.channel_id(), channel.token_id());
            co_await connection->write_service_message(MessageType::OpenChannel,
                                                       message->request_id, *response);
        } else if (message->type == MessageType::Message) {
            // Each MSG's channel and token ids are checked against the channel before its request
            // is answered.
            if (auto s = channel.check_token(message->channel_id, message->token_id); s.is_bad()) {
                co_return "token: " + s.name();
            }
            auto& request = std::get<ReadRequest>(*decoded);
            ReadResponse response;
            response.response_header.request_handle = request.request_header.request_handle;
            for (std::size_t i = 0; i < request.nodes_to_read.size(); ++i) {
                // Result i holds i as a double, which lets the client check the last of 1000
                // results for 999.0.
                response.results.emplace_back(Variant(static_cast<double>(i)));
            }
            co_await connection->write_service_message(MessageType::Message, message->request_id,
                                                       response);
        } else {
            // Any type other than OPN or MSG ends the server; only a CloseSecureChannelRequest
            // counts as a clean end.
            co_return std::holds_alternative<CloseSecureChannelRequest>(*decoded) ? "closed"
                                                                                  : "unexpected";
        }
    }
}

Task<std::string> client_session(std::string url) {
    auto connection = co_await Connection::connect(url);
    if (!connection) {
        co_return "connect: " + connection.error().name();
    }
    auto& conn = **connection;
    // serve_one offers 8192-byte buffers, so negotiation must settle on 8192 here.
    if (conn.limits().send_buffer_size != 8192) {
        co_return "negotiated buffer size";
    }
    ClientSecureChannel channel;
    auto opened =
        co_await open_secure_channel(conn, channel, SecurityTokenRequestType::Issue, 60'000);
    if (!opened) {
        co_return "open: " + opened.error().name();
    }
    if (conn.channel_id() != 77) {
        co_return "channel id";
    }
    // A request big enough to need several chunks.
    ReadRequest read;
    read.request_header.request_handle = 5;
    // 1000 string node ids of about 30 characters each make a request far larger than one
    // 8192-byte chunk.
    for (int i = 0; i < 1000; ++i) {
        ReadValueId item;
        item.node_id = NodeId::string(1, "Some.Rather.Long.Node.Name." + std::to_string(i));
        item.attribute_id = 13;
        read.nodes_to_read.push_back(item);
    }
    uint32_t request_id = conn.next_request_id();
    if (auto s = co_await conn.write_service_message(MessageType::Message, request_id, read);
        s.is_bad()) {
        co_return "write: " + s.name();
    }
    auto reply = co_await conn.read_message();
    if (!reply) {
        co_return "read: " + reply.error().name();
    }
    auto decoded = decode_message(reply->body);
    // The reply must decode and carry the same request id as the request.
    if (!decoded || reply->request_id != request_id) {
        co_return "bad reply";
    }
    auto& response = std::get<ReadResponse>(*decoded);
    if (response.results.size() != 1000 || response.response_header.request_handle != 5 ||
        response.results[999].value != Variant(999.0)) {
        co_return "wrong response";
    }
    co_await close_secure_channel(conn);
    co_return "ok";
}

TEST(ConnectionTest, LoopbackHandshakeChannelAndMessages) {
    Loopback loop;
    // The server runs as a future on the pool, while the client runs through run_task. The
    // server's result is read only after it has finished or 20 s have passed.
    auto server = boost::asio::co_spawn(loop.pool.executor(), serve_one(loop.acceptor),
                                        boost::asio::use_future);
    EXPECT_EQ(qv_test::run_task(loop.pool, client_session(loop.url())), "ok");
    qv_test::wait_ready(server, "the server side of the loopback", 20s);
    // "closed" shows that close_secure_channel reached the server as a CloseSecureChannelRequest.
    EXPECT_EQ(server.get(), "closed");
}

// A connection of an own client is known by the endpoint the server sees as its peer while it
// is open, and by no one once it closed: a later peer that gets the same port is an outside one.
TEST(ConnectionTest, OwnClientIsRecordedByThePeerEndpointUntilItCloses) {
    Loopback loop;
    auto own = OwnClients::create();
    // The client task runs on this executor, which is what the record is expected to hold for the
    // peer.
    auto client_ex = loop.pool.next_executor();
    auto run = [&]() -> Task<std::string> {
        auto opened = co_await Connection::open(loop.url(), {}, own);
        if (!opened) {
            co_return "open: " + opened.error().name();
        }
        auto accepted = co_await loop.acceptor.async_accept(boost::asio::use_awaitable);
        // The address the server sees for the client is the key the record is looked up by.
        const auto peer = accepted.remote_endpoint();
        auto found = own->find(peer);
        if (!found || *found != client_ex) {
            co_return "the peer is not recorded with its client's executor";
        }
        (*opened)->close();
        co_return own->find(peer) ? "still recorded after close" : "ok";
    };
    EXPECT_EQ(qv_test::run_task(client_ex, run()), "ok");
}

// Raw bytes sent to a server-side Connection; what comes back and what the server sees.
struct RawExchange {
    std::string server_result;
    Bytes reply;
};

Task<RawExchange> send_raw(tcp::acceptor& acceptor, Bytes first, bool hello_first) {
    auto ex = co_await boost::asio::this_coro::executor;
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), boost::asio::use_awaitable);
    auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
    // The server-side Connection uses default limits, which the bad-input cases count on for their
    // 65536-byte chunks.
    auto connection = Connection::create(std::move(socket));
    // A valid Hello first gets the server past accept_hello, so the raw bytes reach read_message
    // instead.
    if (hello_first) {
        auto hello = encode_hello(make_hello(TransportLimits{}, "opc.tcp://x"));
        co_await boost::asio::async_write(client, boost::asio::buffer(hello),
                                          boost::asio::use_awaitable);
    }
    co_await boost::asio::async_write(client, boost::asio::buffer(first),
                                      boost::asio::use_awaitable);
    RawExchange out;
    // The server's first failure, or "message" if a message was read, becomes server_result.
    auto hello = co_await connection->accept_hello();
    if (!hello) {
        out.server_result = hello.error().name();
    } else {
        auto message = co_await connection->read_message();
        out.server_result = message ? "message" : message.error().name();
    }
    Bytes buffer(4096);
    // The client reads until a read fails, so this loop ends only once the server side closes the
    // socket. Everything before that, such as an Acknowledge, is collected in reply.
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(
            boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
            break;
        }
        out.reply.insert(out.reply.end(), buffer.begin(), buffer.begin() + n);
    }
    co_return out;
}

// The last message of a reply, which must be an Error message.
std::optional<ErrorMessage> last_error(const Bytes& reply) {
    std::size_t offset = 0;
    std::optional<ErrorMessage> error;
    while (offset + 8 <= reply.size()) {
        // Each UA TCP message's size is the little-endian uint32 at bytes 4 to 7. The loop steps
        // from message to message by it and keeps the last ERR that decodes.
        uint32_t size = reply[offset + 4] | (reply[offset + 5] << 8) | (reply[offset + 6] << 16) |
                        (reply[offset + 7] << 24);
        if (std::string(reply.begin() + offset, reply.begin() + offset + 3) == "ERR") {
            // The body after the 8-byte header is size - 8 bytes.
            auto decoded = decode_error(std::span(reply).subspan(offset + 8, size - 8));
            if (decoded) {
                error = *decoded;
            }
        }
        offset += size;
    }
    return error;
}

TEST(ConnectionTest, BadInputGetsAnErrorMessageAndClose) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool hello_first;
        StatusCode expected;
    };
    // 0x10000000 in little endian is 256 MiB.
    Bytes oversized = {'M', 'S', 'G', 'F', 0, 0, 0, 0x10};  // 256 MiB chunk
    // Both sides offer 65536-byte chunks.
    Bytes over_by_one = {'M', 'S', 'G', 'F', 0x01, 0, 0x01, 0};
    // 0x00010001 = 65537 is one byte over 65536, and 0x00010008 = 65544 is a header's length over.
    Bytes over_by_header = {'M', 'S', 'G', 'F', 0x08, 0, 0x01, 0};
    Bytes garbage = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'};
    // A MSG header of size 8 with nothing after it, sent where a Hello is due.
    Bytes msg_first = {'M', 'S', 'G', 'F', 8, 0, 0, 0};
    // A second Hello after the first must be refused like any other message type out of place.
    Bytes second_hello = encode_hello(make_hello(TransportLimits{}, "opc.tcp://x"));
    const Case cases[] = {
        {"not UA TCP", garbage, false, status::BadTcpMessageTypeInvalid},
        {"MSG before HEL", msg_first, false, status::BadTcpMessageTypeInvalid},
        {"chunk beyond the buffer size", oversized, true, status::BadTcpMessageTooLarge},
        {"chunk one byte over the buffer size", over_by_one, true, status::BadTcpMessageTooLarge},
        {"chunk a header over the buffer size", over_by_header, true,
         status::BadTcpMessageTooLarge},
        {"second Hello", second_hello, true, status::BadTcpMessageTypeInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Loopback loop;
        auto exchange =
            qv_test::run_task(loop.pool, send_raw(loop.acceptor, c.bytes, c.hello_first));
        // The server must report the same status it sends in the ERR message, compared by name
        // here and by code below.
        EXPECT_EQ(exchange.server_result, c.expected.name());
        auto error = last_error(exchange.reply);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->error, c.expected);
    }
}

}  // namespace
}  // namespace uastack::transport
