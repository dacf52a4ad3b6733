// Writes the seed corpus of the fuzz targets: typical requests and responses, and the chunk
// streams a client sends. Run: make_corpus <corpus dir>; the output is committed.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "connection_script.hpp"
#include "uastack/encoding/message_codec.hpp"
#include "uastack/node_ids.hpp"
#include "uastack/transport/chunking.hpp"
#include "uastack/transport/ua_tcp.hpp"

using namespace uastack;
using namespace uastack::transport;

namespace {

// Opens the file for writing, which truncates any existing file at path, and writes the raw bytes.
// Binary mode keeps the stream from translating newlines.
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Builds one sample of each of several messages, covering shapes the codec must handle: string and
// numeric NodeIds, arrays, a 2 by 2 matrix variant, a nested DiagnosticInfo, an extension object
// holding a user-name token, and a service fault. main relies on the order: odd indices are split
// into small chunks, and only index 0 is followed by an abort chunk.
std::vector<AnyMessage> sample_messages() {
    std::vector<AnyMessage> out;
    ReadRequest read;
    read.request_header.authentication_token = NodeId(0, ByteString::from_text("token"));
    read.timestamps_to_return = TimestampsToReturn::Both;
    for (int i = 0; i < 3; ++i) {
        ReadValueId item;
        item.node_id = NodeId::string(1, "Reactor.Level" + std::to_string(i));
        // In OPC UA, attribute id 13 is the Value attribute.
        item.attribute_id = 13;
        read.nodes_to_read.push_back(item);
    }
    out.push_back(read);

    ReadResponse response;
    DataValue value(Variant(2.5));
    value.source_timestamp = DateTime{132000000000000000LL};
    value.status = StatusCode{0};
    response.results = {value, DataValue(Variant(std::vector<int32_t>{1, 2, 3})),
                        DataValue(Variant::matrix(std::vector<double>{1, 2, 3, 4}, {2, 2}))};
    DiagnosticInfo diag;
    diag.symbolic_id = 1;
    // A default inner info makes the seed include a nested DiagnosticInfo encoding.
    diag.inner_diagnostic_info = std::make_shared<DiagnosticInfo>();
    response.diagnostic_infos.push_back(diag);
    out.push_back(response);

    WriteRequest write;
    WriteValue wv;
    wv.node_id = NodeId(2, 1001u);
    wv.attribute_id = 13;
    wv.value =
        DataValue(Variant(std::vector<Variant>{Variant("x"), Variant(LocalizedText("en", "t"))}));
    write.nodes_to_write.push_back(wv);
    out.push_back(write);

    BrowseRequest browse;
    BrowseDescription description;
    description.node_id = NodeId(0, id::ObjectsFolder);
    description.browse_direction = BrowseDirection::Forward;
    description.reference_type_id = NodeId(0, id::HierarchicalReferences);
    description.include_subtypes = true;
    // In OPC UA, result mask 63 sets all six low bits, asking for every field of each reference
    // description.
    description.result_mask = 63;
    browse.nodes_to_browse.push_back(description);
    out.push_back(browse);

    ActivateSessionRequest activate;
    UserNameIdentityToken token;
    token.policy_id = "USERNAME";
    token.user_name = "user";
    token.password = ByteString::from_text("pw");
    activate.user_identity_token = ExtensionObject::from(token);
    out.push_back(activate);

    GetEndpointsResponse endpoints;
    EndpointDescription endpoint;
    endpoint.endpoint_url = "opc.tcp://localhost:4840";
    endpoint.security_policy_uri = kSecurityPolicyNone;
    endpoint.security_mode = MessageSecurityMode::None;
    UserTokenPolicy policy;
    policy.policy_id = "ANONYMOUS";
    endpoint.user_identity_tokens.push_back(policy);
    endpoints.endpoints.push_back(endpoint);
    out.push_back(endpoints);

    ServiceFault fault;
    fault.response_header.service_result = StatusCode{0x80340000u};
    out.push_back(fault);

    OpenSecureChannelRequest open;
    open.request_type = SecurityTokenRequestType::Issue;
    open.security_mode = MessageSecurityMode::None;
    // The requested lifetime is in milliseconds, so 60000 is one minute.
    open.requested_lifetime = 60000;
    out.push_back(open);
    return out;
}

// Scripts for the connection target (connection_script.hpp): the whole handshake, then steps.
std::vector<std::vector<uint8_t>> connection_scripts() {
    using fuzz::Op;
    using fuzz::ScriptWriter;
    // Node picks: the target's variables first (0 Reactor.Temperature, 6 Boiler.Label,
    // 7 Boiler.Curve), then standard nodes (10 Objects, 13 Server).
    constexpr uint8_t kTemperature = 0, kLabel = 6, kCurve = 7, kObjects = 10, kServer = 13;
    constexpr uint8_t kValue = 0x80;  // attribute pick: Value
    constexpr uint8_t kNoRange = 0;   // index range pick: none
    constexpr uint8_t kRange = 0x82;  // "0:1"
    constexpr uint8_t kHierarchical = 1;
    // Byte 0 ORs kAllHandshakeSteps (4, the whole handshake) with the identity shifted into bits
    // 3-4. For example, identity 1 gives 4 | 8 = 12. Byte 1 holds the Hello's limit picks; the
    // default 0x01 sets the receive-buffer pick to 1. Byte 2 is the piece size, where 0 sends
    // bytes at once.
    auto handshake = [](uint8_t identity = 0, uint8_t hello = 0x01, uint8_t piece = 0) {
        ScriptWriter w;
        w.u8(static_cast<uint8_t>(fuzz::kAllHandshakeSteps | (identity << 3))).u8(hello).u8(piece);
        return w;
    };
    // Writes a Read op, a byte 2 and the node count, then four bytes per node: the node pick, the
    // Value attribute pick, no range and a 0.
    auto read = [&](ScriptWriter& w, std::vector<uint8_t> nodes, uint8_t flags = 0) {
        w.op(Op::Read, flags).u8(2).u8(static_cast<uint8_t>(nodes.size()));
        for (uint8_t node : nodes) {
            w.u8(node).u8(kValue).u8(kNoRange).u8(0);
        }
    };
    auto browse = [&](ScriptWriter& w, uint8_t node, uint8_t max_refs_pick, uint8_t flags = 0) {
        w.op(Op::Browse, flags).u8(max_refs_pick).u8(1).u8(node).u8(0x04).u8(kHierarchical);
    };
    std::vector<std::vector<uint8_t>> out;

    {  // read the variables and the clock
        auto w = handshake();
        // Picks 0 to 8 all lie before the standard-node picks, which start at 10.
        read(w, {0, 1, 2, 3, 4, 5, 6, 7, 8});
        // A second Read with two nodes: pick 15 with no range, then the Curve with the "0:1" range
        // pick. This reaches the index-range path.
        w.op(Op::Read).u8(0).u8(2).u8(15).u8(kValue).u8(kNoRange).u8(0).u8(kCurve).u8(kValue);
        w.u8(kRange).u8(0);
        out.push_back(w.data());
    }
    {  // as a user: browse one reference at a time, continue, then release
        // Identity 1 is UserName in the Identity enum, so byte 0 is 4 | 1 << 3 = 12.
        auto w = handshake(1);
        browse(w, kObjects, 1);
        w.op(Op::BrowseNext).u8(0x02);
        w.op(Op::BrowseNext).u8(0x05);
        browse(w, kServer, 3);
        out.push_back(w.data());
    }
    {  // write a double, a string and an array, then read them back
        auto w = handshake();
        w.op(Op::Write).u8(3);
        // Each value follows its node, attribute and range picks and a 0. The bytes 11, 12 and
        // 0x8b match the OPC UA built-in type ids of Double and String, and Double with the array
        // bit 0x80. The string carries a u32 length of 3 before its bytes, and the array a u32
        // count of 2.
        w.u8(kTemperature).u8(kValue).u8(kNoRange).u8(0).u8(11).u8(8).f64(42.5);
        w.u8(kLabel).u8(kValue).u8(kNoRange).u8(0).u8(12).u8(7).u32(3).bytes(
            std::vector<uint8_t>{'h', 'o', 't'});
        w.u8(kCurve).u8(kValue).u8(kNoRange).u8(0).u8(0x8b).u8(20).u32(2).f64(1).f64(2);
        read(w, {kTemperature, kLabel, kCurve});
        w.op(Op::Write)
            .u8(1)
            .u8(kTemperature)
            .u8(kValue)
            .u8(kRange)
            .u8(0x06)
            .u8(10)
            .u8(4)
            .u32(0x3f800000u)
            .u32(0x80340000u);
        out.push_back(w.data());
    }
    {  // flipped bytes in requests, small chunks, a raw body
        auto w = handshake();
        // Bit 6 asks for bytes of this Read's encoded request to be flipped. The bytes on the next
        // line describe the flips.
        read(w, {kTemperature, kObjects}, fuzz::kFlipBytes);
        w.u8(1).u16(30).u8(0x40).u16(12).u8(0x01);  // two flips
        // Bit 7 sends this Browse in small chunks.
        browse(w, kObjects, 0, fuzz::kSmallChunks);
        w.u8(16);
        std::vector<uint8_t> body = encode_message(ReadRequest{});
        // The body is a default ReadRequest, encoded here. Its length is written as a u16, so a
        // body must stay under 65536 bytes to be described correctly.
        w.op(Op::RawBody).u8(0).u16(static_cast<uint16_t>(body.size())).bytes(body);
        out.push_back(w.data());
    }
    {  // the session services
        auto w = handshake();
        w.op(Op::Session).u8(0x36);  // CreateSession, one minute
        w.op(Op::Session).u8(0x13);  // ActivateSession as the user
        w.op(Op::Session).u8(3).op(Op::Session).u8(4);
        w.op(Op::Session).u8(5).u8(1).u8(kObjects).u8(1).u8(kHierarchical).u8(0x02).u8(1);
        w.op(Op::Session).u8(6).u8(2).u8(kTemperature).u8(kObjects);
        w.op(Op::Session).u8(8).u32(1);
        w.op(Op::Session).u8(2);  // CloseSession
        read(w, {kTemperature});
        out.push_back(w.data());
    }
    {  // the channel: renewal, a foreign token, an aborted message, an unfinished one, close
        auto w = handshake();
        w.op(Op::Channel).u8(0).u32(60000);
        read(w, {kTemperature});
        w.op(Op::Channel).u8(3);
        // Each of these two steps has a length byte of 100 followed by exactly 100 filler bytes.
        // The fillers 0x11 and 0x22 tell the two bodies apart.
        w.op(Op::Channel).u8(5).u8(100).bytes(std::vector<uint8_t>(100, 0x11));
        w.op(Op::Channel).u8(6).u8(100).bytes(std::vector<uint8_t>(100, 0x22));
        w.op(Op::Channel).u8(2);
        out.push_back(w.data());
    }
    {  // sessions time out, then the connection's deadline passes
        auto w = handshake();
        w.op(Op::Clock).u8(120);
        read(w, {kTemperature});
        w.op(Op::Clock).u8(0x80);
        out.push_back(w.data());
    }
    {  // small buffers and message size, bytes in pieces: a large answer is refused
        // 0x04 leaves the receive-buffer pick at 0 and sets the message-size pick to 1. The piece
        // size 7 feeds the connection seven bytes at a time.
        auto w = handshake(0, 0x04, 7);
        browse(w, 11, 0);  // the Types folder
        // A Browse of four nodes, picks 9 to 12, each followed by the bytes 0x06 and 0.
        w.op(Op::Browse).u8(0).u8(4);
        for (int i = 0; i < 4; ++i) {
            w.u8(static_cast<uint8_t>(9 + i)).u8(0x06).u8(0);
        }
        out.push_back(w.data());
    }
    {  // no handshake: a Hello by hand, then raw bytes
        ScriptWriter w;
        // Byte 0 is 0, so no handshake steps are done and the hand-built Hello is the first thing
        // the connection receives.
        w.u8(0).u8(0).u8(0);
        auto hello = encode_hello(make_hello(TransportLimits{}, "opc.tcp://localhost:4840/"));
        w.op(Op::RawBytes).u16(static_cast<uint16_t>(hello.size())).bytes(hello);
        w.op(Op::RawBytes)
            .u16(12)
            .bytes(std::vector<uint8_t>{'O', 'P', 'N', 'F', 12, 0, 0, 0, 0, 0, 0, 0});
        out.push_back(w.data());
    }
    return out;
}

}  // namespace

// Expects exactly one argument, the corpus root, and fills one subdirectory per fuzz target:
// connection scripts, encoded message bodies, and full client streams made of a HEL followed by
// chunks.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus <corpus dir>\n");
        return 2;
    }
    std::filesystem::path root = argv[1];
    // create_directories does nothing for a directory that already exists, so the tool can be
    // rerun over an existing corpus.
    std::filesystem::create_directories(root / "message_decoder");
    std::filesystem::create_directories(root / "chunk_assembler");
    std::filesystem::create_directories(root / "server_connection");
    auto scripts = connection_scripts();
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        write_file(root / "server_connection" / ("seed" + std::to_string(i)), scripts[i]);
    }
    auto messages = sample_messages();
    NegotiatedLimits limits;
    limits.send_buffer_size = 8192;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        auto body = encode_message(messages[i]);
        write_file(root / "message_decoder" / ("seed" + std::to_string(i)), body);

        // The stream a client writes: HEL, then the message as chunks (small ones, to get C).
        std::vector<uint8_t> stream = encode_hello(make_hello(TransportLimits{}, "opc.tcp://x"));
        SequenceCounter sequence;
        // An OpenSecureChannelRequest goes in an OPN chunk with the no-security asymmetric header;
        // every other message goes in a MSG chunk with a default header. The last field is i + 1,
        // so it differs for each message.
        bool is_open = std::holds_alternative<OpenSecureChannelRequest>(messages[i]);
        ChunkPrefix prefix{is_open ? MessageType::OpenChannel : MessageType::Message, 1, 1,
                           is_open ? AsymmetricSecurityHeader::none() : AsymmetricSecurityHeader{},
                           static_cast<uint32_t>(i + 1)};
        NegotiatedLimits tiny = limits;
        tiny.send_buffer_size = 128;
        // Odd indices use the 128-byte send buffer so the body splits into several chunks, and
        // even indices use 8192. For example, i = 1, the ReadResponse, goes out in small chunks.
        auto chunks = split_message(prefix, body, sequence, i % 2 ? tiny : limits);
        for (const auto& chunk : *chunks) {
            stream.insert(stream.end(), chunk.begin(), chunk.end());
        }
        // Only the first stream, the ReadRequest, gets an abort chunk after its message. It is
        // built from the same prefix and sequence counter as that message's chunks.
        if (i == 0) {
            auto abort = make_abort_chunk(prefix, sequence, {StatusCode{0x80B80000u}, "too big"});
            stream.insert(stream.end(), abort.begin(), abort.end());
        }
        write_file(root / "chunk_assembler" / ("seed" + std::to_string(i)), stream);
    }
    return 0;
}
