// One server connection without sockets: a client feeds the machine's input and takes what it
// sends, so the tests see the connection's buffers.

#include <gtest/gtest.h>

#include <algorithm>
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
    // Large answers are built from many nodes of one Browse, large requests from many of a Read.
    settings.limits.max_nodes_per_browse = 20000;
    settings.limits.max_nodes_per_read = 20000;
    settings.limits.receive_buffer_size =
        std::min(settings.limits.receive_buffer_size, max_message_size);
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

// A large message's memory goes back to the system once it is served, or once its peer leaves
// with it half sent; small messages are not worth a trim.
TEST(ConnectionMachine, MemoryOfLargeMessagesGoesBackAfterThem) {
    CountedTrims trims;
    auto state = make_state();
    ASSERT_NE(state, nullptr);
    auto client = std::make_unique<MachineClient>(state);
    ASSERT_TRUE(client->connect_session());
    ASSERT_TRUE(client->call(read_state(*client)));
    EXPECT_EQ(trims.count(), 0);

    WriteRequest write;
    write.request_header = client->header();
    WriteValue item;
    item.node_id = NodeId::numeric(id::Server_ServerStatus_State);
    item.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
    item.value = DataValue(Variant(std::string(2 * 1024 * 1024, 'x')));
    write.nodes_to_write.push_back(item);
    ASSERT_TRUE(client->call(write));
    EXPECT_GT(trims.count(), 0);

    write.request_header = client->header();
    auto chunks = client->message_chunks(write);
    chunks.pop_back();
    for (const auto& chunk : chunks) {
        client->machine.receive(chunk);
    }
    const int before = trims.count();
    client.reset();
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

// An answer larger than the channel carries (the server's own maximum, whatever the peer
// announces) is refused with a fault carrying its handle while none of it went out, and ended
// with the abort chunk once chunks did; either way the connection serves on.
TEST(ConnectionMachine, AnswersBeyondTheMaximumAreRefusedAndTheConnectionServesOn) {
    struct Case {
        const char* what;
        std::uint32_t max_message_size;
        std::size_t nodes;  // each answered with some 4 KB
        bool aborted;
    };
    const Case cases[] = {
        // The first slice passes the maximum before a chunk is full.
        {"refused within the first chunk", 8192, 10, false},
        // Tens of megabytes against 1 MiB: the first chunks are out when it passes.
        {"refused after chunks went out", 1 << 20, 10000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto state = make_state(c.max_message_size);
        ASSERT_NE(state, nullptr);
        MachineClient client(state);
        ASSERT_TRUE(client.hello(65536, /*no_size_limits=*/true));
        ASSERT_TRUE(client.open_channel());
        ASSERT_TRUE(client.create_and_activate());

        BrowseRequest browse =
            browse_repeated(client, NodeId::numeric(id::BaseObjectType), c.nodes);
        auto answer = client.call(browse);
        if (c.aborted) {
            EXPECT_FALSE(answer);
            ASSERT_TRUE(client.last_abort());
            EXPECT_EQ(client.last_abort()->error, status::BadResponseTooLarge);
            EXPECT_FALSE(client.last_abort()->reason.empty());
        } else {
            ASSERT_TRUE(answer);
            auto* refused = std::get_if<ServiceFault>(&*answer);
            ASSERT_NE(refused, nullptr);
            EXPECT_EQ(refused->response_header.service_result, status::BadResponseTooLarge);
            EXPECT_EQ(refused->response_header.request_handle,
                      browse.request_header.request_handle);
        }
        EXPECT_FALSE(client.machine.closing());
        EXPECT_LT(state->largest_unsent_answers(), c.max_message_size);

        // Fewer nodes fit, and the connection goes on as before.
        browse.request_header = client.header();
        browse.nodes_to_browse.resize(1);
        answer = client.call(browse);
        ASSERT_TRUE(answer);
        auto* browsed = std::get_if<BrowseResponse>(&*answer);
        ASSERT_NE(browsed, nullptr);
        EXPECT_EQ(browsed->results.size(), 1u);
    }
}

}  // namespace
}  // namespace uastack::server

namespace uastack::server {
namespace {

// A client whose answers the test takes one outbox at a time: what the machine holds between
// its steps shows.
struct Streamed {
    std::optional<AnyMessage> answer;
    std::optional<transport::ErrorMessage> abort;
    std::size_t rounds = 0;  // outboxes the answer took
};

// Takes what the machine sends, an outbox at a time, until one answer is whole; `each` sees the
// machine before each outbox is taken.
template <class Each>
Streamed take_answer(ConnectionMachine& machine, Each&& each) {
    Streamed out;
    transport::ChunkAssembler assembler;
    for (std::size_t guard = 0; guard < 100000 && !machine.outbox().empty(); ++guard) {
        each(machine);
        ++out.rounds;
        auto rest = machine.outbox();
        while (!rest.empty()) {
            auto header = transport::parse_message_header(rest, 0xffffffffu);
            EXPECT_TRUE(header && header->message_size <= rest.size());
            if (!header || header->message_size > rest.size()) {
                return out;
            }
            auto added = assembler.add_chunk(rest.first(header->message_size));
            EXPECT_TRUE(added);
            rest = rest.subspan(header->message_size);
            if (added && added->has_value()) {
                EXPECT_TRUE(rest.empty()) << "nothing follows the answer's last chunk";
                machine.sent();
                if ((*added)->aborted) {
                    out.abort = (*added)->abort;
                } else if (auto message = decode_message((*added)->body)) {
                    out.answer = std::move(*message);
                }
                return out;
            }
        }
        machine.sent();
    }
    return out;
}

Streamed take_answer(ConnectionMachine& machine) {
    return take_answer(machine, [](ConnectionMachine&) {});
}

// Puts every chunk of `request` into the machine's input, none of its answer taken.
void send_only(MachineClient& client, const AnyMessage& request) {
    for (const auto& chunk : client.message_chunks(request)) {
        client.machine.receive(chunk);
    }
}

// An answer goes out chunk by chunk as its slices are encoded: between two outboxes the
// connection holds about one chunk, whatever the answer's size, and what its buffers hold is
// what the peer memory counts. While the outbox waits, no further slice is built.
TEST(ConnectionMachine, AnswersAreStreamedHoldingAboutOneChunk) {
    struct Case {
        std::uint32_t buffer_size;
        std::size_t nodes;  // of some 450 bytes each
    };
    const Case cases[] = {{8192, 450}, {8192, 4000}, {65536, 4000}, {65536, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.nodes << " nodes in chunks of " << c.buffer_size);
        auto settings = machine_settings();
        auto built = detail::build_state(settings);
        ASSERT_TRUE(built) << built.error();
        MachineClient client(*built);
        ASSERT_TRUE(client.hello(c.buffer_size));
        ASSERT_TRUE(client.open_channel());
        ASSERT_TRUE(client.create_and_activate());

        send_only(client, browse_server(client, c.nodes));
        // The chunk being sent, and the body with room for a chunk and the result that
        // passes its end.
        const std::size_t about_one_chunk = 3 * c.buffer_size;
        std::size_t largest = 0;
        auto streamed = take_answer(client.machine, [&](ConnectionMachine& machine) {
            EXPECT_EQ(machine.answer_bytes_held(), machine.answer_buffers());
            EXPECT_LE(machine.answer_buffers(), about_one_chunk);
            largest = std::max(largest, machine.outbox().size());
            // A slow reader: nothing more is built until the outbox is sent.
            const std::size_t waiting = machine.outbox().size();
            EXPECT_FALSE(machine.ready());
            machine.step();
            EXPECT_EQ(machine.outbox().size(), waiting);
        });
        ASSERT_TRUE(streamed.answer);
        auto* browsed = std::get_if<BrowseResponse>(&*streamed.answer);
        ASSERT_NE(browsed, nullptr);
        EXPECT_EQ(browsed->results.size(), c.nodes);
        const std::size_t encoded = encode_message(*streamed.answer).size();
        EXPECT_GE(streamed.rounds, encoded / about_one_chunk);
        EXPECT_LE(largest, about_one_chunk);
        // Done, the connection keeps at most a small buffer each way.
        EXPECT_LE(client.machine.answer_bytes_held(), 2 * detail::kKeptBufferSize);
    }
}

// Requests sent before their answers are read wait in the input: a step's answer goes out
// before the next request is taken, so a peer that does not read holds one answer, whether it
// is built in slices (Browse) or at once (GetEndpoints).
TEST(ConnectionMachine, PipelinedRequestsWaitUntilTheAnswerBeforeIsSent) {
    auto state = make_state();
    ASSERT_NE(state, nullptr);
    MachineClient client(state);
    ASSERT_TRUE(client.connect_session());
    std::vector<std::uint32_t> handles;
    for (int i = 0; i < 6; ++i) {
        if (i % 2 == 0) {
            BrowseRequest browse = browse_server(client, 40);
            handles.push_back(browse.request_header.request_handle);
            send_only(client, browse);
        } else {
            GetEndpointsRequest endpoints;
            endpoints.request_header = client.header();
            endpoints.endpoint_url = "opc.tcp://localhost/";
            handles.push_back(endpoints.request_header.request_handle);
            send_only(client, endpoints);
        }
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
        SCOPED_TRACE(i);
        auto streamed = take_answer(
            client.machine, [](ConnectionMachine& machine) { EXPECT_FALSE(machine.ready()); });
        ASSERT_TRUE(streamed.answer);
        EXPECT_EQ(request_handle(*streamed.answer), handles[i]);
        EXPECT_EQ(std::holds_alternative<BrowseResponse>(*streamed.answer), i % 2 == 0);
    }
    EXPECT_TRUE(client.machine.outbox().empty());
    EXPECT_LT(state->largest_unsent_answers(), 2 * 40 * 500u);
}

// Browse of the Server object `count` times over with eight references per node (some 400
// bytes): each result leaves a continuation point in the session.
BrowseRequest browse_paged(MachineClient& client, std::size_t count) {
    BrowseRequest browse = browse_server(client, count);
    browse.requested_max_references_per_node = 8;
    return browse;
}

// An answer the peer memory cannot hold is given up when it is framed: a fault in its place
// while none of it went out, the abort chunk once some did. The connection serves on, and a
// Browse given up leaves none of its continuation points in the session.
TEST(ConnectionMachine, AnswersTheMemoryCannotHoldAreGivenUpAndLeaveNoContinuationPoints) {
    struct Case {
        const char* what;
        std::uint32_t buffer_size;
        bool aborted;
    };
    const Case cases[] = {
        {"before any chunk went out", 65536, false},
        {"after chunks went out", 8192, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto settings = machine_settings();
        // Nothing beyond what every share is granted anyway.
        settings.limits.max_peer_memory = 1;
        // Fewer than the refused Browse and the one after it need together.
        settings.limits.max_browse_continuation_points = 60;
        auto built = detail::build_state(settings);
        ASSERT_TRUE(built) << built.error();
        auto state = *built;
        // A value larger than what a share is always granted, and one that fills a chunk.
        const NodeId large = NodeId::numeric(id::Server_ServerStatus_BuildInfo_ProductName);
        const NodeId medium = NodeId::numeric(id::Server_ServerStatus_BuildInfo_ManufacturerName);
        {
            auto space = state->address_space()->write();
            ASSERT_TRUE(
                space->set_variable_value(large, Variant(std::string(200 * 1024, 'x'))).is_good());
            ASSERT_TRUE(
                space->set_variable_value(medium, Variant(std::string(7000, 'x'))).is_good());
        }
        MachineClient client(state);
        ASSERT_TRUE(client.hello(c.buffer_size));
        ASSERT_TRUE(client.open_channel());
        ASSERT_TRUE(client.create_and_activate());

        if (c.aborted) {
            // Three medium values fill the first chunks; the large one comes after them.
            ReadRequest read = read_state(client);
            read.nodes_to_read.front().node_id = medium;
            read.nodes_to_read.resize(3, read.nodes_to_read.front());
            ReadValueId item = read.nodes_to_read.front();
            item.node_id = large;
            read.nodes_to_read.push_back(item);
            send_only(client, read);
        } else {
            // Some 170 KB of paged results: a share is granted less before a chunk is full.
            send_only(client, browse_paged(client, 450));
        }
        auto streamed = take_answer(client.machine);
        EXPECT_FALSE(client.machine.closing());
        if (c.aborted) {
            EXPECT_FALSE(streamed.answer);
            ASSERT_TRUE(streamed.abort);
            EXPECT_EQ(streamed.abort->error, status::BadResourceUnavailable);
        } else {
            ASSERT_TRUE(streamed.answer);
            auto* refused = std::get_if<ServiceFault>(&*streamed.answer);
            ASSERT_NE(refused, nullptr);
            EXPECT_EQ(refused->response_header.service_result, status::BadResourceUnavailable);
        }

        // Every continuation point is still free: a Browse that needs them gets them. (Its
        // answer, half a chunk, is one that even this budget lets out.)
        send_only(client, browse_paged(client, 40));
        auto paged = take_answer(client.machine).answer;
        ASSERT_TRUE(paged);
        auto* browsed = std::get_if<BrowseResponse>(&*paged);
        ASSERT_NE(browsed, nullptr);
        ASSERT_EQ(browsed->results.size(), 40u);
        for (const auto& result : browsed->results) {
            EXPECT_EQ(result.status_code, status::Good);
            EXPECT_FALSE(result.continuation_point.is_null());
        }
    }
}

// A TranslateBrowsePaths of `paths` paths of `elements` elements each, with names of `name`
// bytes: a few dozen bytes per element on the wire, a few hundred decoded.
TranslateBrowsePathsToNodeIdsRequest translate_paths(MachineClient& client, std::size_t paths,
                                                     std::size_t elements, std::size_t name) {
    TranslateBrowsePathsToNodeIdsRequest request;
    request.request_header = client.header();
    BrowsePath path;
    path.starting_node = NodeId::numeric(id::ObjectsFolder);
    RelativePathElement element;
    element.reference_type_id = NodeId::numeric(id::HierarchicalReferences);
    element.include_subtypes = true;
    element.target_name = QualifiedName(0, std::string(name, 'n'));
    path.relative_path.elements.assign(elements, element);
    request.browse_paths.assign(paths, path);
    return request;
}

// The decoded form of a request is in the peer memory for as long as its answer is built: a
// peer whose answer waits unread holds its request, and a request whose decoded form the rest
// cannot hold is refused part-way with BadResourceUnavailable, while a newcomer's ordinary Read
// passes.
TEST(ConnectionMachine, DecodedRequestsHoldThePeerMemoryUntilTheirAnswerIsDone) {
    constexpr std::size_t kBudget = 8 * 1024 * 1024;
    auto settings = machine_settings();
    settings.limits.max_peer_memory = kBudget;
    auto built = detail::build_state(settings);
    ASSERT_TRUE(built) << built.error();
    auto state = *built;

    // A Read of 6,000 unknown nodes named by long texts: some 3 MB decoded.
    MachineClient holder(state);
    ASSERT_TRUE(holder.hello(8192));
    ASSERT_TRUE(holder.open_channel());
    ASSERT_TRUE(holder.create_and_activate());
    ReadRequest read = read_state(holder);
    read.nodes_to_read.clear();
    for (int i = 0; i < 6000; ++i) {
        ReadValueId item;
        item.node_id = NodeId::string(1, std::to_string(i) + std::string(400, 'n'));
        item.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
        read.nodes_to_read.push_back(item);
    }
    send_only(holder, read);
    ASSERT_FALSE(holder.machine.outbox().empty());
    const std::size_t held = holder.machine.request_memory();
    EXPECT_GE(held, 6000 * (sizeof(ReadValueId) + 400));

    struct Case {
        const char* what;
        std::size_t paths;
        bool refused;
    };
    const Case cases[] = {
        {"fits beside it", 100, false},
        // About 2 MB on the wire and 7 MB decoded: more than the budget has left.
        {"does not fit", 2000, true},
    };
    MachineClient greedy(state);
    ASSERT_TRUE(greedy.connect_session());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = translate_paths(greedy, c.paths, 20, 40);
        auto answer = greedy.call(request);
        ASSERT_TRUE(answer);
        if (c.refused) {
            auto* refused = std::get_if<ServiceFault>(&*answer);
            ASSERT_NE(refused, nullptr);
            EXPECT_EQ(refused->response_header.service_result, status::BadResourceUnavailable);
            EXPECT_EQ(refused->response_header.request_handle,
                      request.request_header.request_handle);
        } else {
            auto* translated = std::get_if<TranslateBrowsePathsToNodeIdsResponse>(&*answer);
            ASSERT_NE(translated, nullptr);
            EXPECT_EQ(translated->results.size(), c.paths);
        }
        EXPECT_EQ(greedy.machine.request_memory(), 0u);
        EXPECT_FALSE(greedy.machine.closing());
        // Three shares per connection may each pass the budget by what is always granted.
        EXPECT_LE(state->peer_memory.peak(), kBudget + 6 * detail::kAlwaysGranted);
    }

    MachineClient newcomer(state);
    ASSERT_TRUE(newcomer.connect_session());
    auto value = newcomer.call(read_state(newcomer));
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::holds_alternative<ReadResponse>(*value));

    // The holder's request stays held until its answer is sent, then goes.
    EXPECT_EQ(holder.machine.request_memory(), held);
    auto streamed = take_answer(holder.machine);
    ASSERT_TRUE(streamed.answer);
    auto* results = std::get_if<ReadResponse>(&*streamed.answer);
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(results->results.size(), 6000u);
    EXPECT_EQ(holder.machine.request_memory(), 0u);
}
}  // namespace
}  // namespace uastack::server
