// One server connection without sockets: a client feeds the machine's input and takes what it
// sends, so the tests see the connection's buffers.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "connection_machine.hpp"
#include "memory_return.hpp"
#include "qv_test/raw_client.hpp"
#include "server_state.hpp"
#include "uastack/node_ids.hpp"

namespace uastack::server {
namespace {

using detail::ConnectionMachine;

ServerSettings machine_settings(std::uint32_t max_message_size = ServerLimits{}.max_message_size) {
    ServerSettings settings;
    settings.limits.max_message_size = max_message_size;
    // Large answers are built from many nodes of one Browse.
    settings.limits.max_nodes_per_browse = 20000;
    settings.application_name = "Test";
    settings.application_uri = "urn:test";
    EndpointSettings endpoint;
    endpoint.id = "none";
    settings.endpoints.push_back(endpoint);
    return settings;
}

std::shared_ptr<detail::ServerState> make_state(
    std::uint32_t max_message_size = ServerLimits{}.max_message_size) {
    auto state = detail::build_state(machine_settings(max_message_size));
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

// A Browse of every reference of `node`, `count` times over.
BrowseRequest browse_repeated(MachineClient& client, NodeId node, std::size_t count) {
    BrowseRequest browse;
    browse.request_header = client.header();
    BrowseDescription description;
    description.node_id = std::move(node);
    description.browse_direction = BrowseDirection::Both;
    description.reference_type_id = NodeId::numeric(id::References);
    description.include_subtypes = true;
    description.result_mask = 0x3F;
    browse.nodes_to_browse.assign(count, description);
    return browse;
}

// The Server object `count` times over: an answer of about 450 bytes per node.
BrowseRequest browse_server(MachineClient& client, std::size_t count) {
    return browse_repeated(client, NodeId::numeric(id::Server), count);
}

ReadRequest read_state(MachineClient& client) {
    ReadRequest read;
    read.request_header = client.header();
    ReadValueId item;
    item.node_id = NodeId::numeric(id::Server_ServerStatus_State);
    item.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
    read.nodes_to_read.push_back(item);
    return read;
}

TEST(ConnectionMachine, BuffersGrownForOneLargeAnswerAreReleasedAfterIt) {
    struct Case {
        const char* what;
        std::size_t nodes;
        std::size_t least;  // answer bytes
        std::size_t most;
    };
    const Case cases[] = {
        // Beyond what a connection keeps, but well below ten times that.
        {"an answer of a few hundred KiB", 450, 2 * detail::kKeptBufferSize, 1024 * 1024},
        {"an answer of megabytes", 10000, 8 * detail::kKeptBufferSize, SIZE_MAX},
    };
    for (const auto& c : cases) {
        auto state = make_state();
        ASSERT_NE(state, nullptr);
        MachineClient client(state);
        ASSERT_TRUE(client.connect_session()) << c.what;

        auto answer = client.call(browse_server(client, c.nodes));
        ASSERT_TRUE(answer) << c.what;
        auto* browsed = std::get_if<BrowseResponse>(&*answer);
        ASSERT_NE(browsed, nullptr) << c.what;
        ASSERT_EQ(browsed->results.size(), c.nodes) << c.what;
        const std::size_t size = encode_message(*answer).size();
        ASSERT_GT(size, c.least) << c.what;
        ASSERT_LT(size, c.most) << c.what;

        EXPECT_LE(client.machine.buffered_capacity(), 2 * detail::kKeptBufferSize) << c.what;

        // The connection goes on as before.
        auto value = client.call(read_state(client));
        ASSERT_TRUE(value) << c.what;
        EXPECT_TRUE(std::holds_alternative<ReadResponse>(*value)) << c.what;
    }
}

// Counts the allocator trims instead of making them, while it lives.
class CountedTrims {
  public:
    CountedTrims() : previous_(detail::MemoryReturn::set_trim([] { ++count_; })) { count_ = 0; }
    ~CountedTrims() { detail::MemoryReturn::set_trim(previous_); }
    int count() const { return count_; }

  private:
    static inline int count_ = 0;
    detail::MemoryReturn::Trim previous_;
};

TEST(ConnectionMachine, FreedMemoryGoesBackAfterLargeMessagesAndAtTheEnd) {
    CountedTrims trims;
    auto state = make_state();
    ASSERT_NE(state, nullptr);
    auto client = std::make_unique<MachineClient>(state);
    ASSERT_TRUE(client->connect_session());

    // Small answers are not worth a trim.
    ASSERT_TRUE(client->call(read_state(*client)));
    ASSERT_TRUE(client->call(browse_server(*client, 450)));
    EXPECT_EQ(trims.count(), 0);

    // An answer of megabytes is, once it is sent (it is framed where it was built, so nothing
    // is freed before).
    ASSERT_TRUE(client->call(browse_server(*client, 4000)));
    int before = trims.count();
    EXPECT_GT(before, 0);
    for (const auto& chunk : client->message_chunks(browse_server(*client, 4000))) {
        client->machine.receive(chunk);
    }
    ASSERT_GT(client->machine.outbox().size(), detail::kReturnMemoryAfter);
    before = trims.count();

    // A peer that leaves with it unread frees it when its connection goes.
    client.reset();
    EXPECT_GT(trims.count(), before);

    // And once the server itself is gone.
    before = trims.count();
    state.reset();
    EXPECT_GT(trims.count(), before);
}

TEST(ConnectionMachine, UnfinishedMessageIsHeldOnceWithinTheLimit) {
    ServerSettings settings = machine_settings();
    settings.limits.max_message_size = 1024 * 1024;
    auto state = detail::build_state(std::move(settings));
    ASSERT_TRUE(state) << state.error();
    MachineClient client(*state);
    ASSERT_TRUE(client.connect_session());

    // A Write of twice the limit, in chunks of the negotiated size.
    WriteRequest write;
    write.request_header = client.header();
    WriteValue item;
    item.node_id = NodeId::numeric(id::Server_ServerStatus_State);
    item.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
    item.value = DataValue(Variant(std::string(2 * 1024 * 1024, 'x')));
    write.nodes_to_write.push_back(item);
    auto chunks = client.message_chunks(write, /*beyond_server_limits=*/true);
    ASSERT_GT(chunks.size(), 32u);

    std::size_t sent = 0;
    for (const auto& chunk : chunks) {
        client.machine.receive(chunk);
        if (client.machine.closing()) {
            break;
        }
        sent += chunk.size();
        const std::size_t held = client.machine.partial_message_bytes();
        EXPECT_GE(held, sent - sent / 16) << "after " << sent << " bytes";
        EXPECT_LE(held, sent + sent / 4) << "after " << sent << " bytes";
        EXPECT_LE(held, 1024u * 1024u) << "after " << sent << " bytes";
    }
    // The chunk that passes the limit ends the connection with the standard error.
    EXPECT_GT(sent, 1000u * 1024u);
    EXPECT_TRUE(client.machine.closing());
    auto error = client.read_error();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->same_code(status::BadTcpMessageTooLarge)) << error->name();
}

// A Write of a text of `length` bytes: a message of about that size.
WriteRequest write_text(MachineClient& client, std::size_t length) {
    WriteRequest write;
    write.request_header = client.header();
    WriteValue item;
    item.node_id = NodeId::numeric(id::Server_ServerStatus_State);
    item.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
    item.value = DataValue(Variant(std::string(length, 'x')));
    write.nodes_to_write.push_back(item);
    return write;
}

// Peers that send all of a large message but its last chunk hold the server's memory for peers
// until it is taken; the chunk that would pass it is refused, and ordinary clients still get in.
TEST(ConnectionMachine, UnfinishedMessagesAreRefusedOnceTheMemoryForPeersIsTaken) {
    constexpr std::size_t kBudget = 1024 * 1024;
    ServerSettings settings = machine_settings();
    settings.limits.max_peer_memory = kBudget;
    auto built = detail::build_state(std::move(settings));
    ASSERT_TRUE(built) << built.error();
    auto state = *built;
    auto within_budget = [&](std::size_t connections) {
        return kBudget + connections * detail::kAlwaysGranted;
    };

    std::vector<std::unique_ptr<MachineClient>> greedy;
    std::vector<bool> refused;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        greedy.push_back(std::make_unique<MachineClient>(state));
        MachineClient& peer = *greedy.back();
        ASSERT_TRUE(peer.connect_session());
        auto chunks = peer.message_chunks(write_text(peer, 600 * 1024));
        ASSERT_GT(chunks.size(), 8u);
        chunks.pop_back();
        for (const auto& chunk : chunks) {
            peer.machine.receive(chunk);
            EXPECT_LE(state->peer_memory.held(), within_budget(greedy.size()));
            if (peer.machine.closing()) {
                break;
            }
        }
        refused.push_back(peer.machine.closing());
        if (peer.machine.closing()) {
            auto error = peer.read_error();
            ASSERT_TRUE(error);
            EXPECT_TRUE(error->same_code(status::BadTcpNotEnoughResources)) << error->name();
        }
    }
    // The first fits; the second passes the budget on the way, and the later ones at once.
    EXPECT_EQ(refused, (std::vector<bool>{false, true, true, true}));
    EXPECT_GT(greedy.front()->machine.message_memory(), 512u * 1024u);
    EXPECT_LE(state->peer_memory.peak(), within_budget(greedy.size()));

    // A newcomer connects and reads meanwhile.
    MachineClient newcomer(state);
    ASSERT_TRUE(newcomer.connect_session());
    auto value = newcomer.call(read_state(newcomer));
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::holds_alternative<ReadResponse>(*value));
    EXPECT_LE(state->peer_memory.peak(), within_budget(greedy.size() + 1));

    // Closed, the peers give back what they held. A large message then passes, and one whose
    // parts and the body they are joined into would pass the budget together does not.
    // What is left is the newcomer's own buffers for ordinary answers, kept between requests.
    greedy.clear();
    EXPECT_LE(state->peer_memory.held(), detail::kAlwaysGranted);
    auto written = newcomer.call(write_text(newcomer, 400 * 1024));
    ASSERT_TRUE(written);
    EXPECT_TRUE(std::holds_alternative<WriteResponse>(*written));
    EXPECT_LE(state->peer_memory.held(), detail::kAlwaysGranted);
    for (const auto& chunk : newcomer.message_chunks(write_text(newcomer, 600 * 1024))) {
        newcomer.machine.receive(chunk);
    }
    ASSERT_TRUE(newcomer.machine.closing());
    auto error = newcomer.read_error();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->same_code(status::BadTcpNotEnoughResources)) << error->name();
}

// A peer that announces no size limit gets no answer beyond the server's own maximum: the
// Browse is refused with a fault carrying its handle, and the connection serves on.
TEST(ConnectionMachine, AnswersAreHeldToTheServersMaximumWhateverThePeerAnnounces) {
    CountedTrims trims;
    auto state = make_state(1 << 20);
    ASSERT_NE(state, nullptr);
    MachineClient client(state);
    ASSERT_TRUE(client.hello(65536, /*no_size_limits=*/true));
    ASSERT_TRUE(client.open_channel());
    ASSERT_TRUE(client.create_and_activate());

    // Every reference of the base object type ten thousand times: tens of megabytes, against a
    // server maximum of 1 MiB.
    BrowseRequest browse = browse_repeated(client, NodeId::numeric(id::BaseObjectType), 10000);
    auto answer = client.call(browse);
    ASSERT_TRUE(answer);
    auto* refused = std::get_if<ServiceFault>(&*answer);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->response_header.service_result, status::BadResponseTooLarge);
    EXPECT_EQ(refused->response_header.request_handle, browse.request_header.request_handle);
    EXPECT_LT(state->largest_unsent_answers(), std::size_t{1} << 20);
    // What was built before the refusal goes back to the system.
    EXPECT_EQ(trims.count(), 1);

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

namespace uastack::server {
namespace {

// An answer holds about its encoded size of the peer memory while it is built and sent: its
// results are encoded once, into the body that is then framed where it is. One the budget
// cannot hold is refused with BadResourceUnavailable, and small answers still pass.
TEST(ConnectionMachine, AnswersHoldAboutTheirEncodedSizeWithinThePeerMemory) {
    auto settings = machine_settings();
    settings.limits.max_peer_memory = 4 * 1024 * 1024;
    auto built = detail::build_state(settings);
    ASSERT_TRUE(built) << built.error();
    auto state = *built;
    MachineClient client(state);
    ASSERT_TRUE(client.connect_session());

    auto answer = client.call(browse_server(client, 4000));
    ASSERT_TRUE(answer);
    ASSERT_TRUE(std::holds_alternative<BrowseResponse>(*answer));
    const std::size_t encoded = encode_message(*answer).size();
    const std::size_t peak = state->peer_memory.peak();
    EXPECT_GE(peak, encoded);
    // The body grows by a quarter at a time; while its bytes move to the larger buffer, the one
    // it outgrew is there too and counts. Structured results or a second encoding would add
    // their own multiple of the answer.
    const std::size_t grown = encoded + encoded / 4 + detail::kAnswerGrowth;
    EXPECT_LE(peak, grown + grown * 4 / 5 + detail::kAnswerGrowth);

    auto refused = client.call(browse_server(client, 12000));
    ASSERT_TRUE(refused);
    ASSERT_TRUE(std::holds_alternative<ServiceFault>(*refused));
    EXPECT_EQ(std::get<ServiceFault>(*refused).response_header.service_result,
              status::BadResourceUnavailable);
    EXPECT_LE(state->peer_memory.peak(), settings.limits.max_peer_memory + detail::kAlwaysGranted);

    auto read = client.call(read_state(client));
    ASSERT_TRUE(read);
    EXPECT_TRUE(std::holds_alternative<ReadResponse>(*read));
}

}  // namespace
}  // namespace uastack::server
