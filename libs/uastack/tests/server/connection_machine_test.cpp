// One server connection without sockets: a client feeds the machine's input and takes what it
// sends, so the tests see the connection's buffers.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "connection_machine.hpp"
#include "server_state.hpp"
#include "uastack/encoding/message_codec.hpp"
#include "uastack/node_ids.hpp"
#include "uastack/status_codes.hpp"

namespace uastack::server {
namespace {

using detail::ConnectionMachine;
using transport::MessageType;

std::shared_ptr<detail::ServerState> make_state() {
    ServerSettings settings;
    settings.application_name = "Test";
    settings.application_uri = "urn:test";
    EndpointSettings endpoint;
    endpoint.id = "none";
    settings.endpoints.push_back(endpoint);
    auto state = detail::build_state(std::move(settings));
    EXPECT_TRUE(state) << state.error();
    return state ? *state : nullptr;
}

class MachineClient {
  public:
    explicit MachineClient(std::shared_ptr<detail::ServerState> state)
        : machine(std::move(state), "test") {}

    // Hello, secure channel and an activated session; false at the first step that fails.
    bool connect() {
        transport::TransportLimits ours;
        ours.max_message_size = 0;
        ours.max_chunk_count = 0;
        hello_ = transport::make_hello(ours, "opc.tcp://localhost:4840/");
        machine.receive(transport::encode_hello(hello_));
        auto out = machine.outbox();
        if (out.size() < transport::kMessageHeaderSize || out[0] != 'A') {
            return false;
        }
        auto ack = transport::decode_acknowledge(out.subspan(transport::kMessageHeaderSize));
        if (!ack) {
            return false;
        }
        auto limits = transport::negotiate_as_client(hello_, *ack);
        machine.sent();
        if (!limits) {
            return false;
        }
        limits_ = *limits;
        auto opened = call(channel_.make_request(SecurityTokenRequestType::Issue, 600000, 1),
                           MessageType::OpenChannel);
        auto* open = opened ? std::get_if<OpenSecureChannelResponse>(&*opened) : nullptr;
        if (open == nullptr || channel_.accept_response(*open).is_bad()) {
            return false;
        }
        CreateSessionRequest create;
        create.requested_session_timeout = 60000;
        auto created = call(create);
        auto* session = created ? std::get_if<CreateSessionResponse>(&*created) : nullptr;
        if (session == nullptr) {
            return false;
        }
        token_ = session->authentication_token;
        ActivateSessionRequest activate;
        activate.request_header = header();
        auto activated = call(activate);
        return activated && std::holds_alternative<ActivateSessionResponse>(*activated);
    }

    RequestHeader header() {
        RequestHeader h;
        h.authentication_token = token_;
        h.request_handle = next_handle_++;
        return h;
    }

    // Sends `request` and takes the answer; the machine is told it was sent.
    std::optional<AnyMessage> call(const AnyMessage& request,
                                   MessageType type = MessageType::Message) {
        transport::ChunkPrefix prefix;
        prefix.type = type;
        prefix.channel_id = channel_.channel_id();
        prefix.token_id = channel_.token_id();
        prefix.asymmetric = transport::AsymmetricSecurityHeader::none();
        prefix.request_id = next_request_id_++;
        auto chunks = transport::split_message(prefix, encode_message(request), sequence_, limits_);
        if (!chunks) {
            return std::nullopt;
        }
        for (const auto& chunk : *chunks) {
            machine.receive(chunk);
        }
        std::optional<AnyMessage> answer;
        auto out = machine.outbox();
        while (out.size() >= transport::kMessageHeaderSize) {
            auto header = transport::parse_message_header(out, 0xffffffffu);
            if (!header || header->message_size > out.size()) {
                break;
            }
            auto added = replies_.add_chunk(out.first(header->message_size));
            out = out.subspan(header->message_size);
            if (added && added->has_value()) {
                DecodeLimits limits;
                limits.max_decoded_bytes = 1u << 28;
                if (auto message = decode_message((*added)->body, limits)) {
                    answer = std::move(*message);
                }
            }
        }
        machine.sent();
        return answer;
    }

    ConnectionMachine machine;

  private:
    transport::HelloMessage hello_;
    transport::NegotiatedLimits limits_;
    transport::ClientSecureChannel channel_;
    transport::SequenceCounter sequence_;
    transport::ChunkAssembler replies_;
    NodeId token_;
    std::uint32_t next_handle_ = 1;
    std::uint32_t next_request_id_ = 1;
};

TEST(ConnectionMachine, BuffersGrownForOneLargeAnswerAreReleasedAfterIt) {
    auto state = make_state();
    ASSERT_NE(state, nullptr);
    MachineClient client(state);
    ASSERT_TRUE(client.connect());

    // Ten thousand nodes in one Browse: an answer of megabytes.
    BrowseRequest browse;
    browse.request_header = client.header();
    BrowseDescription description;
    description.node_id = NodeId::numeric(id::Server);
    description.browse_direction = BrowseDirection::Both;
    description.reference_type_id = NodeId::numeric(id::References);
    description.include_subtypes = true;
    description.result_mask = 0x3F;
    browse.nodes_to_browse.assign(10000, description);
    auto answer = client.call(browse);
    ASSERT_TRUE(answer);
    auto* browsed = std::get_if<BrowseResponse>(&*answer);
    ASSERT_NE(browsed, nullptr);
    ASSERT_EQ(browsed->results.size(), 10000u);
    ASSERT_GT(encode_message(*answer).size(), 8 * detail::kKeptBufferSize);

    EXPECT_LE(client.machine.buffered_capacity(), 2 * detail::kKeptBufferSize);

    // The connection goes on as before.
    ReadRequest read;
    read.request_header = client.header();
    ReadValueId item;
    item.node_id = NodeId::numeric(id::Server_ServerStatus_State);
    item.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
    read.nodes_to_read.push_back(item);
    auto value = client.call(read);
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::holds_alternative<ReadResponse>(*value));
}

}  // namespace
}  // namespace uastack::server
