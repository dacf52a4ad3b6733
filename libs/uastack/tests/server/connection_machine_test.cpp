// One server connection without sockets: a client feeds the machine's input and takes what it
// sends, so the tests see the connection's buffers.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "connection_machine.hpp"
#include "qv_test/raw_client.hpp"
#include "server_state.hpp"
#include "uastack/node_ids.hpp"

namespace uastack::server {
namespace {

using detail::ConnectionMachine;

std::shared_ptr<detail::ServerState> make_state(
    std::uint32_t max_message_size = ServerLimits{}.max_message_size) {
    ServerSettings settings;
    settings.limits.max_message_size = max_message_size;
    settings.application_name = "Test";
    settings.application_uri = "urn:test";
    EndpointSettings endpoint;
    endpoint.id = "none";
    settings.endpoints.push_back(endpoint);
    auto state = detail::build_state(std::move(settings));
    EXPECT_TRUE(state) << state.error();
    return state ? *state : nullptr;
}

// A raw client on a connection machine: its bytes go straight in, its chunks come from the
// outbox, which is sent once every chunk of it is taken.
class MachineClient : public testing::RawProtocolClient {
  public:
    explicit MachineClient(std::shared_ptr<detail::ServerState> state)
        : machine(std::move(state), "test") {}

    bool send_raw(const std::vector<std::uint8_t>& bytes) override {
        machine.receive(bytes);
        return true;
    }

    std::optional<std::vector<std::uint8_t>> read_chunk() override {
        auto out = machine.outbox().subspan(taken_);
        auto header = transport::parse_message_header(out, 0xffffffffu);
        if (!header || header->message_size > out.size()) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> chunk(out.begin(), out.begin() + header->message_size);
        taken_ += chunk.size();
        if (taken_ == machine.outbox().size()) {
            machine.sent();
            taken_ = 0;
        }
        return chunk;
    }

    ConnectionMachine machine;

  private:
    std::size_t taken_ = 0;
};

TEST(ConnectionMachine, BuffersGrownForOneLargeAnswerAreReleasedAfterIt) {
    auto state = make_state();
    ASSERT_NE(state, nullptr);
    MachineClient client(state);
    ASSERT_TRUE(client.connect_session());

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

// A peer that announces no size limit gets no answer beyond the server's own maximum: the
// Browse is refused with a fault carrying its handle, and the connection serves on.
TEST(ConnectionMachine, AnswersAreHeldToTheServersMaximumWhateverThePeerAnnounces) {
    auto state = make_state(1 << 20);
    ASSERT_NE(state, nullptr);
    MachineClient client(state);
    ASSERT_TRUE(client.hello(65536, /*no_size_limits=*/true));
    ASSERT_TRUE(client.open_channel());
    ASSERT_TRUE(client.create_and_activate());

    // Every reference of the base object type ten thousand times: tens of megabytes, against a
    // server maximum of 1 MiB.
    BrowseRequest browse;
    browse.request_header = client.header();
    BrowseDescription description;
    description.node_id = NodeId::numeric(id::BaseObjectType);
    description.browse_direction = BrowseDirection::Both;
    description.reference_type_id = NodeId::numeric(id::References);
    description.include_subtypes = true;
    description.result_mask = 0x3F;
    browse.nodes_to_browse.assign(10000, description);
    auto answer = client.call(browse);
    ASSERT_TRUE(answer);
    auto* refused = std::get_if<ServiceFault>(&*answer);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->response_header.service_result, status::BadResponseTooLarge);
    EXPECT_EQ(refused->response_header.request_handle, browse.request_header.request_handle);
    EXPECT_LT(state->largest_unsent_answers(), std::size_t{1} << 20);

    // Fewer nodes fit, and the connection goes on as before.
    browse.request_header = client.header();
    browse.nodes_to_browse.resize(100);
    answer = client.call(browse);
    ASSERT_TRUE(answer);
    auto* browsed = std::get_if<BrowseResponse>(&*answer);
    ASSERT_NE(browsed, nullptr);
    EXPECT_EQ(browsed->results.size(), 100u);
}

}  // namespace
}  // namespace uastack::server
