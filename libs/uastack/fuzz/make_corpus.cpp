// Writes the seed corpus of the fuzz targets: typical requests and responses, and the chunk
// streams a client sends. Run: make_corpus <corpus dir>; the output is committed.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "uastack/encoding/message_codec.hpp"
#include "uastack/node_ids.hpp"
#include "uastack/transport/chunking.hpp"
#include "uastack/transport/ua_tcp.hpp"

using namespace uastack;
using namespace uastack::transport;

namespace {

void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<AnyMessage> sample_messages() {
    std::vector<AnyMessage> out;
    ReadRequest read;
    read.request_header.authentication_token = NodeId(0, ByteString::from_text("token"));
    read.timestamps_to_return = TimestampsToReturn::Both;
    for (int i = 0; i < 3; ++i) {
        ReadValueId item;
        item.node_id = NodeId::string(1, "Reactor.Level" + std::to_string(i));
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
    open.requested_lifetime = 60000;
    out.push_back(open);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus <corpus dir>\n");
        return 2;
    }
    std::filesystem::path root = argv[1];
    std::filesystem::create_directories(root / "message_decoder");
    std::filesystem::create_directories(root / "chunk_assembler");
    auto messages = sample_messages();
    NegotiatedLimits limits;
    limits.send_buffer_size = 8192;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        auto body = encode_message(messages[i]);
        write_file(root / "message_decoder" / ("seed" + std::to_string(i)), body);

        // The stream a client writes: HEL, then the message as chunks (small ones, to get C).
        std::vector<uint8_t> stream = encode_hello(make_hello(TransportLimits{}, "opc.tcp://x"));
        SequenceCounter sequence;
        bool is_open = std::holds_alternative<OpenSecureChannelRequest>(messages[i]);
        ChunkPrefix prefix{is_open ? MessageType::OpenChannel : MessageType::Message, 1, 1,
                           is_open ? AsymmetricSecurityHeader::none() : AsymmetricSecurityHeader{},
                           static_cast<uint32_t>(i + 1)};
        NegotiatedLimits tiny = limits;
        tiny.send_buffer_size = 128;
        auto chunks = split_message(prefix, body, sequence, i % 2 ? tiny : limits);
        for (const auto& chunk : *chunks) {
            stream.insert(stream.end(), chunk.begin(), chunk.end());
        }
        if (i == 0) {
            auto abort = make_abort_chunk(prefix, sequence, {StatusCode{0x80B80000u}, "too big"});
            stream.insert(stream.end(), abort.begin(), abort.end());
        }
        write_file(root / "chunk_assembler" / ("seed" + std::to_string(i)), stream);
    }
    return 0;
}
