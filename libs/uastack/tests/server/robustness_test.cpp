// Misbehaving peers: each gets its refusal, and a well-behaved client is served throughout.

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "connection_machine.hpp"
#include "qv_test/raw_client.hpp"
#include "qv_test/running_server.hpp"
#include "qv_test/wait.hpp"

namespace uastack::server {
namespace {

using testing::RawClient;
using testing::RunningServer;

ServerSettings tight_settings() {
    auto settings = testing::interop_settings();
    settings.limits.max_connections = 4;
    settings.limits.max_sessions = 8;
    settings.limits.hello_timeout = std::chrono::milliseconds(300);
    settings.limits.max_message_size = 128 * 1024;
    settings.limits.max_nodes_per_read = 100;
    return settings;
}

// A connection that sends the first ten bytes of a Hello and stalls.
std::unique_ptr<RawClient> stalled_hello(std::uint16_t port) {
    auto stalled = std::make_unique<RawClient>(port);
    auto hello =
        transport::encode_hello(transport::make_hello(transport::TransportLimits{}, "opc.tcp://x"));
    hello.resize(10);
    stalled->send_raw(hello);
    return stalled;
}

class Robustness : public ::testing::Test {
  protected:
    void SetUp() override { start(tight_settings()); }

    // A server with `settings` in place of the one running, and the good client connected to it.
    void start(ServerSettings settings) {
        good.reset();
        server.reset();
        settings.own_clients = own;
        server = std::make_unique<RunningServer>(settings);
        ASSERT_TRUE(server->error().empty()) << server->error();
        good = std::make_unique<RawClient>(server->port());
        ASSERT_TRUE(good->connect_session());
    }

    // The well-behaved client still gets its value.
    void expect_served() {
        ReadValueId item;
        item.node_id = NodeId::string(server->ns(), "Temperature");
        item.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
        auto values = good->read({item});
        ASSERT_TRUE(values);
        ASSERT_EQ(values->size(), 1u);
        EXPECT_EQ(*values->at(0).value, Variant(21.5));
    }

    // A Write of a text of `length` bytes to the Label variable.
    WriteRequest write_label(RawClient& client, std::size_t length) {
        WriteRequest request;
        request.request_header = client.header();
        WriteValue item;
        item.node_id = NodeId::string(server->ns(), "Label");
        item.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
        item.value = DataValue(Variant(std::string(length, 'x')));
        request.nodes_to_write.push_back(item);
        return request;
    }

    void wait_for_connections(std::size_t count) {
        qv_test::eventually([&] { return server->handle().connection_count() == count; },
                            std::chrono::seconds(3));
        EXPECT_EQ(server->handle().connection_count(), count);
    }

    // A client of the application that runs the server.
    std::unique_ptr<RawClient> own_client() {
        return std::make_unique<RawClient>(server->port(), own, server->pool().next_executor());
    }

    std::shared_ptr<transport::OwnClients> own = transport::OwnClients::create();
    std::unique_ptr<RunningServer> server;
    std::unique_ptr<RawClient> good;
};

TEST_F(Robustness, GarbageInsteadOfHelloIsRefused) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {"random bytes", {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"HTTP", std::vector<std::uint8_t>({'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'})},
        {"MSG before Hello", {'M', 'S', 'G', 'F', 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"Hello of 4 GB", {'H', 'E', 'L', 'F', 0xff, 0xff, 0xff, 0xff}},
        {"Hello too short", {'H', 'E', 'L', 'F', 12, 0, 0, 0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        RawClient bad(server->port());
        ASSERT_TRUE(bad.connected()) << c.what;
        bad.send_raw(c.bytes);
        auto error = bad.read_error();
        EXPECT_TRUE(error && error->is_bad()) << c.what;
        EXPECT_TRUE(bad.closed_by_server()) << c.what;
        expect_served();
    }
}

TEST_F(Robustness, SilentSocketsAreClosedAfterTheHelloTimeout) {
    // One that never speaks, and one that says Hello but never opens a secure channel.
    for (bool says_hello : {false, true}) {
        RawClient silent(server->port());
        ASSERT_TRUE(silent.connected());
        if (says_hello) {
            ASSERT_TRUE(silent.hello());
        }
        wait_for_connections(2);
        auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(silent.closed_by_server()) << says_hello;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        wait_for_connections(1);
        expect_served();
    }
}

TEST_F(Robustness, OversizedMessagesAreRefused) {
    // One chunk larger than the negotiated buffer.
    {
        RawClient big(server->port());
        ASSERT_TRUE(big.hello(8192));
        ASSERT_TRUE(big.open_channel());
        std::vector<std::uint8_t> chunk = {'M', 'S', 'G', 'F', 0, 0, 2, 0};  // 128 KiB
        big.send_raw(chunk);
        auto error = big.read_error();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->same_code(status::BadTcpMessageTooLarge)) << error->name();
        EXPECT_TRUE(big.closed_by_server());
    }
    // A message of many chunks, larger than the server's message limit.
    {
        RawClient big(server->port());
        ASSERT_TRUE(big.connect_session());
        auto chunks =
            big.message_chunks(write_label(big, 200 * 1024), /*beyond_server_limits=*/true);
        ASSERT_GT(chunks.size(), 2u);
        std::optional<StatusCode> error;
        for (const auto& chunk : chunks) {
            if (!big.send_raw(chunk)) {
                break;
            }
        }
        error = big.read_error();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->same_code(status::BadTcpMessageTooLarge)) << error->name();
    }
    // Too many items in one request: a fault, the connection stays.
    {
        ReadRequest request;
        request.request_header = good->header();
        ReadValueId item;
        item.node_id = NodeId::string(server->ns(), "Temperature");
        item.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
        request.nodes_to_read.assign(101, item);
        auto response = good->call(request);
        ASSERT_TRUE(response);
        auto* fault = std::get_if<ServiceFault>(&*response);
        ASSERT_NE(fault, nullptr);
        EXPECT_EQ(fault->response_header.service_result, status::BadTooManyOperations);
    }
    expect_served();
}

TEST_F(Robustness, ChannelMistakesEndTheConnectionWithTheirError) {
    struct Case {
        const char* what;
        std::uint32_t buffer_size;  // the Hello's send and receive buffers
        // Sends the mistake on a connection with an open secure channel.
        std::function<void(RawClient&)> send;
        StatusCode expected;
    };
    std::vector<Case> cases = {
        {"a chunk beyond the send buffer the client announced", 8192,
         [&](RawClient& client) {
             auto chunk = client.one_chunk(write_label(client, 15 * 1024));
             ASSERT_GT(chunk.size(), 8192u);
             ASSERT_LT(chunk.size(), 65535u);  // within the server's own buffer
             client.send_raw(chunk);
         },
         status::BadTcpMessageTooLarge},
        {"a renewal naming another channel", 65536,
         [](RawClient& client) {
             auto renew = client.channel().make_request(SecurityTokenRequestType::Renew, 600000, 5);
             for (const auto& chunk : client.chunks(transport::MessageType::OpenChannel, renew,
                                                    client.channel().channel_id() + 1)) {
                 client.send_raw(chunk);
             }
         },
         status::BadSecureChannelIdInvalid},
        {"a request naming another channel", 65536,
         [](RawClient& client) {
             GetEndpointsRequest request;
             for (const auto& chunk : client.chunks(transport::MessageType::Message, request,
                                                    client.channel().channel_id() + 1)) {
                 client.send_raw(chunk);
             }
         },
         status::BadSecureChannelIdInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient bad(server->port());
        ASSERT_TRUE(bad.hello(c.buffer_size));
        ASSERT_TRUE(bad.open_channel());
        c.send(bad);
        auto error = bad.read_error();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->same_code(c.expected)) << error->name();
        EXPECT_TRUE(bad.closed_by_server());
        expect_served();
    }
}

TEST_F(Robustness, UndecodableBodyGetsAFaultWithItsRequestHandle) {
    ReadRequest read;
    read.request_header = good->header();
    read.request_header.request_handle = 4242;
    ReadValueId item;
    item.node_id = NodeId::string(server->ns(), "Temperature");
    item.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
    read.nodes_to_read.push_back(item);
    auto encoded = encode_message(read);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> body;
    };
    auto cut = encoded;
    cut.resize(cut.size() - 6);
    auto unknown_type = encoded;
    unknown_type[1] = 0x01;  // the type id in namespace 1: no service the codec knows
    std::vector<Case> cases = {{"a Read cut short", cut}, {"an unknown type", unknown_type}};
    ASSERT_EQ(encoded[0], 0x01);  // the type id in its four-byte form
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto response = good->call_body(c.body);
        ASSERT_TRUE(response);
        auto* fault = std::get_if<ServiceFault>(&*response);
        ASSERT_NE(fault, nullptr);
        EXPECT_EQ(fault->response_header.request_handle, 4242u);
        EXPECT_TRUE(fault->response_header.service_result.is_bad());
    }
    expect_served();
}

TEST_F(Robustness, ChannelLifetimeIsRevisedToTenMinutes) {
    RawClient client(server->port());
    ASSERT_TRUE(client.hello());
    ASSERT_TRUE(client.open_channel(60 * 60 * 1000));
    EXPECT_EQ(client.channel().revised_lifetime_ms(), 10u * 60 * 1000);
}

TEST_F(Robustness, PipelinedLargeAnswersAreHeldToTheBound) {
    // A node with many references, so that a short Browse has a long answer.
    constexpr int kReferences = 500;
    const NodeId wide = NodeId::string(server->ns(), "Wide");
    {
        auto space = server->handle().address_space()->write();
        auto variable = [&](const NodeId& id, const std::string& name) {
            space->insert_variable(VariableBuilder(id, QualifiedName(server->ns(), name),
                                                   LocalizedText::from_text(name))
                                       .data_type(NodeId::numeric(id::Double))
                                       .value(0.0)
                                       .build());
        };
        variable(wide, "Wide");
        for (int i = 0; i < kReferences; ++i) {
            NodeId target = NodeId::string(server->ns(), "Item" + std::to_string(i));
            variable(target, "Item" + std::to_string(i));
            space->insert_reference(wide, NodeId::numeric(id::Organizes), target);
        }
    }
    BrowseDescription description;
    description.node_id = wide;
    description.browse_direction = BrowseDirection::Forward;
    description.reference_type_id = NodeId::numeric(id::HierarchicalReferences);
    description.include_subtypes = true;
    description.result_mask = 0x3F;
    // Each request of some 200 bytes asks for about 100 KB; all of them go out before any
    // answer is read.
    constexpr int kRequests = 60;
    std::vector<std::uint8_t> pipelined;
    std::vector<std::uint32_t> handles;
    for (int i = 0; i < kRequests; ++i) {
        BrowseRequest request;
        request.request_header = good->header();
        request.nodes_to_browse.assign(4, description);
        handles.push_back(request.request_header.request_handle);
        for (const auto& chunk : good->message_chunks(request)) {
            pipelined.insert(pipelined.end(), chunk.begin(), chunk.end());
        }
    }
    ASSERT_TRUE(good->send_raw(pipelined));
    std::size_t largest_answer = 0;
    for (int i = 0; i < kRequests; ++i) {
        auto answer = good->read_answer();
        ASSERT_TRUE(answer) << i;
        auto* browsed = std::get_if<BrowseResponse>(&*answer);
        ASSERT_NE(browsed, nullptr) << i;
        EXPECT_EQ(browsed->response_header.request_handle, handles[i]);
        ASSERT_EQ(browsed->results.size(), 4u);
        EXPECT_EQ(browsed->results[3].references.size(), static_cast<std::size_t>(kReferences));
        largest_answer = std::max(largest_answer, encode_message(*answer).size());
    }
    // Each answer goes out a chunk at a time before the next request is taken: what waits
    // unsent is a chunk and what one slice adds, less than one whole answer.
    EXPECT_LE(server->handle().largest_unsent_answers(),
              ServerLimits{}.receive_buffer_size + detail::kStepWork * detail::kBytesPerWorkUnit +
                  largest_answer / 4);
    expect_served();
}

TEST_F(Robustness, ClientVanishingMidMessage) {
    for (int i = 0; i < 3; ++i) {
        RawClient vanishing(server->port());
        ASSERT_TRUE(vanishing.connect_session());
        ReadRequest request;
        request.request_header = vanishing.header();
        ReadValueId item;
        item.node_id = NodeId::string(server->ns(), "Temperature");
        item.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
        request.nodes_to_read.assign(50, item);
        auto chunk = vanishing.message_chunks(request).at(0);
        chunk.resize(chunk.size() / 2);  // half a chunk, then gone
        vanishing.send_raw(chunk);
        vanishing.close();
    }
    wait_for_connections(1);
    expect_served();
}

TEST_F(Robustness, MoreConnectionsThanAllowed) {
    // In session: such connections keep their slots.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(clients.back()->connect_session());
    }
    wait_for_connections(4);
    RawClient refused(server->port());
    ASSERT_TRUE(refused.connected());
    auto error = refused.read_error();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, status::BadTcpServerTooBusy);
    EXPECT_TRUE(refused.closed_by_server());
    expect_served();

    // The application's own client takes no slot.
    auto own_one = own_client();
    EXPECT_TRUE(own_one->connect_session());
    wait_for_connections(5);
    own_one.reset();

    // Freed slots are usable again.
    clients.clear();
    wait_for_connections(1);
    RawClient later(server->port());
    EXPECT_TRUE(later.connect_session());
}

// Connections that stall in their handshake hold every free slot of the server's default
// limit: a newcomer is let in at once, and so is each newcomer while the stalled connections
// reopen as soon as they are closed.
TEST_F(Robustness, StalledHandshakesMakeRoomForNewcomers) {
    auto settings = tight_settings();
    settings.limits.max_connections = ServerLimits{}.max_connections;
    // Only a newcomer may end a stalled handshake here: opening all of them takes longer than
    // the tight Hello time-out on a busy machine.
    settings.limits.hello_timeout = std::chrono::minutes(5);
    start(settings);
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (std::size_t i = 1; i < settings.limits.max_connections; ++i) {
        stalled.push_back(stalled_hello(server->port()));
    }
    // The server takes many connections in: slowly, with every core busy.
    qv_test::eventually(
        [&] { return server->handle().connection_count() == settings.limits.max_connections; },
        std::chrono::seconds(60));
    EXPECT_EQ(server->handle().connection_count(), settings.limits.max_connections);
    {
        RawClient newcomer(server->port());
        EXPECT_TRUE(newcomer.connect_session());
    }

    std::atomic<bool> done{false};
    std::atomic<int> reopened{0};
    std::thread reopener([&] {
        std::vector<pollfd> waits(stalled.size());
        while (!done.load()) {
            for (std::size_t i = 0; i < stalled.size(); ++i) {
                waits[i] = {stalled[i]->socket().native_handle(), POLLIN, 0};
            }
            ::poll(waits.data(), waits.size(), 10);
            for (std::size_t i = 0; i < stalled.size(); ++i) {
                if (waits[i].revents != 0) {
                    stalled[i] = stalled_hello(server->port());
                    ++reopened;
                }
            }
        }
    });
    for (int attempt = 0; attempt < 20; ++attempt) {
        RawClient newcomer(server->port());
        EXPECT_TRUE(newcomer.connect_session()) << attempt;
    }
    done = true;
    reopener.join();
    EXPECT_GT(reopened.load(), 0);
    expect_served();
}

// Peers that take every slot or every session of the server's default limits and hold them
// without doing anything: a new client gets its session all the same, and the client that was
// there before keeps its own.
TEST_F(Robustness, IdleChannelsAndCrowdedSessionsMakeRoomForNewcomers) {
    auto settings = tight_settings();
    settings.limits.max_connections = ServerLimits{}.max_connections;
    settings.limits.max_sessions = ServerLimits{}.max_sessions;
    settings.limits.hello_timeout = ServerLimits{}.hello_timeout;
    start(settings);

    // One channel holding every other session.
    {
        RawClient crowd(server->port());
        ASSERT_TRUE(crowd.hello() && crowd.open_channel());
        for (std::size_t i = 1; i < settings.limits.max_sessions; ++i) {
            ASSERT_TRUE(crowd.create_and_activate()) << i;
        }
        ASSERT_EQ(server->handle().session_count(), settings.limits.max_sessions);
        for (int newcomers = 0; newcomers < 3; ++newcomers) {
            RawClient newcomer(server->port());
            EXPECT_TRUE(newcomer.connect_session()) << newcomers;
        }
        expect_served();
    }
    wait_for_connections(1);

    // Channels that never open a session, in every other slot.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 1; i < settings.limits.max_connections; ++i) {
        idle.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(idle.back()->hello() && idle.back()->open_channel()) << i;
    }
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (int i = 0; i < 3; ++i) {
        newcomers.push_back(std::make_unique<RawClient>(server->port()));
        EXPECT_TRUE(newcomers.back()->connect_session()) << i;
    }
    wait_for_connections(settings.limits.max_connections);
    expect_served();
}

// A host that opens connections as fast as it can, each saying Hello and stalling, pushes the
// server past every slot again and again: a client from another host gets in every time, though
// the stream passes every slot while it waits at each step.
TEST_F(Robustness, AStreamOfStalledHellosFromOneHostLeavesOthersIn) {
    auto settings = tight_settings();
    settings.limits.max_connections = 16;
    settings.limits.hello_timeout = ServerLimits{}.hello_timeout;
    start(settings);

    std::atomic<bool> done{false};
    std::atomic<std::size_t> answered{0};
    std::thread stream([&] {
        std::deque<std::unique_ptr<RawClient>> stalled;
        while (!done.load()) {
            stalled.push_back(std::make_unique<RawClient>(server->port()));
            if (stalled.back()->hello()) {
                ++answered;
            }
            if (stalled.size() > 2 * settings.limits.max_connections) {
                stalled.pop_front();
            }
        }
    });
    // Until the stream has opened as many connections as there are slots.
    auto stream_passes = [&] {
        const std::size_t target = answered.load() + settings.limits.max_connections;
        return qv_test::eventually([&] { return answered.load() >= target; },
                                   qv_test::default_limit);
    };
    const auto elsewhere = boost::asio::ip::make_address("127.0.0.2");
    for (int attempt = 0; attempt < 10; ++attempt) {
        RawClient client(server->port(), elsewhere);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(stream_passes());
        const bool in = client.hello() && stream_passes() && client.open_channel() &&
                        stream_passes() && client.create_and_activate();
        EXPECT_TRUE(in) << attempt;
    }
    done = true;
    stream.join();
    expect_served();
}

// The same stream from the client's own address, as behind one NAT address: the stream passes
// half the slots at each of the client's steps. The client gets in every time, as each step
// starts its wait again while the stream's stalled Hellos age.
TEST_F(Robustness, AStreamOfStalledHellosFromTheClientsOwnAddressLeavesItIn) {
    auto settings = tight_settings();
    settings.limits.max_connections = 16;
    settings.limits.hello_timeout = ServerLimits{}.hello_timeout;
    start(settings);

    std::deque<std::unique_ptr<RawClient>> stalled;
    // Opens `count` connections that each say Hello and stall; the oldest go once the server
    // has closed them to make room.
    auto stream = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            stalled.push_back(std::make_unique<RawClient>(server->port()));
            if (!stalled.back()->hello()) {
                return false;
            }
            if (stalled.size() > 2 * settings.limits.max_connections) {
                stalled.pop_front();
            }
        }
        return true;
    };
    ASSERT_TRUE(stream(settings.limits.max_connections));
    const std::size_t half = settings.limits.max_connections / 2;
    for (int attempt = 0; attempt < 10; ++attempt) {
        RawClient client(server->port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(stream(half));
        const bool hello = client.hello();
        ASSERT_TRUE(stream(half));
        const bool in =
            hello && client.open_channel() && stream(half) && client.create_and_activate();
        EXPECT_TRUE(in) << attempt;
    }
    expect_served();
}

TEST_F(Robustness, UnsupportedServiceAndBadSessionKeepTheConnection) {
    FindServersOnNetworkRequest unsupported;
    unsupported.request_header = good->header();
    auto response = good->call(unsupported);
    ASSERT_TRUE(response);
    ASSERT_TRUE(std::holds_alternative<ServiceFault>(*response));
    EXPECT_EQ(std::get<ServiceFault>(*response).response_header.service_result,
              status::BadServiceUnsupported);

    ReadRequest wrong_token;
    wrong_token.request_header = good->header();
    wrong_token.request_header.authentication_token = NodeId::numeric(1, 12345);
    wrong_token.nodes_to_read.resize(1);
    response = good->call(wrong_token);
    ASSERT_TRUE(response);
    EXPECT_EQ(std::get<ServiceFault>(*response).response_header.service_result,
              status::BadSessionIdInvalid);
    expect_served();
}

TEST_F(Robustness, CancelClosesEveryConnection) {
    RawClient idle(server->port());
    ASSERT_TRUE(idle.hello());
    EXPECT_TRUE(server->stop());
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_TRUE(good->closed_by_server());
    EXPECT_EQ(server->handle().connection_count(), 0u);
    RawClient after(server->port());
    EXPECT_FALSE(after.connected());
}

// stop() is back once the listener is closed: the port binds again at once, with a session
// still open when it was called. A server that never ran has nothing to wait for.
TEST_F(Robustness, StopFinishesWithThePortFree) {
    qv_test::run_task(server->handle().stop());
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor again(io);
    const boost::asio::ip::tcp::endpoint any(boost::asio::ip::tcp::v4(), server->port());
    boost::system::error_code ec;
    again.open(any.protocol(), ec);
    again.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    again.bind(any, ec);
    EXPECT_FALSE(ec) << ec.message();

    auto never_run = Server::build(testing::interop_settings());
    ASSERT_TRUE(never_run) << never_run.error();
    qv_test::run_task(never_run->handle.stop());
    EXPECT_TRUE(never_run->handle.is_cancelled());
}

// Outside peers are never served on the thread the application keeps for its own work: with
// that thread held, more peers than the pool has threads are each still answered.
TEST(Placement, OutsidePeersNeverRunOnTheReservedThread) {
    RunningServer server(testing::interop_settings(), 4, testing::Reserve::OneThread);
    ASSERT_TRUE(server.error().empty()) << server.error();
    std::promise<void> entered;
    std::promise<void> release;
    boost::asio::post(server.reserved_executor(), [&entered, held = release.get_future().share()] {
        entered.set_value();
        held.wait();
    });
    auto held = entered.get_future();
    qv_test::wait_ready(held, "the hold of the reserved thread", std::chrono::seconds(10));
    struct Releaser {
        std::promise<void>& release;
        ~Releaser() { release.set_value(); }
    } releaser{release};
    for (std::size_t i = 0; i <= server.pool().size(); ++i) {
        RawClient peer(server.port());
        EXPECT_TRUE(peer.connect_session()) << "peer " << i;
    }
}

}  // namespace
}  // namespace uastack::server

namespace uastack::server {
namespace {

// A greedy peer on the server's only thread keeps 8 long Browses in flight (each aborted as too
// large once it has cost many slices) and sends one more after each answer. Between its slices
// a newcomer gets its Acknowledge, a session and a Read, and a client connected before reads:
// the greedy peer gets few answers meanwhile, counted, not timed.
TEST(Turns, ConnectionsOfOneThreadTakeTurnsWithAGreedyPeer) {
    auto settings = testing::interop_settings();
    settings.limits.max_message_size = 1024 * 1024;
    RunningServer server(settings, 1);
    ASSERT_TRUE(server.error().empty()) << server.error();
    RawClient before(server.port());
    ASSERT_TRUE(before.connect_session());
    std::vector<ReadValueId> items(16);
    for (auto& item : items) {
        item.node_id = NodeId::string(server.ns(), "Temperature");
        item.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
    }

    RawClient greedy(server.port());
    ASSERT_TRUE(greedy.connect_session());
    auto greedy_request = [&] {
        return greedy.one_chunk(
            testing::greedy_browse_request(greedy, ServerLimits{}.max_nodes_per_browse));
    };
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(greedy.send_raw(greedy_request()));
    }
    std::atomic<int> answers{0};
    std::atomic<bool> done{false};
    std::thread flood([&] {
        // Bounded: it stops when told, after its 200th answer, or when an answer fails.
        while (!done.load() && answers.load() < 200) {
            auto answer = greedy.read_answer();
            if (!answer && !greedy.last_abort()) {
                break;
            }
            answers.fetch_add(1);
            if (!greedy.send_raw(greedy_request())) {
                break;
            }
        }
    });
    struct Joiner {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Joiner() {
            done = true;
            thread.join();
        }
    } joiner{done, flood};
    // The flood is on: the first answer is in.
    ASSERT_TRUE(qv_test::eventually([&] { return answers.load() > 0; }, std::chrono::seconds(30)));

    const int at_newcomer = answers.load();
    RawClient newcomer(server.port());
    ASSERT_TRUE(newcomer.hello());
    ASSERT_TRUE(newcomer.open_channel());
    ASSERT_TRUE(newcomer.create_and_activate());
    auto values = newcomer.read(items);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->size(), 16u);
    EXPECT_LE(answers.load() - at_newcomer, 3);

    const int at_read = answers.load();
    values = before.read(items);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->size(), 16u);
    EXPECT_LE(answers.load() - at_read, 2);
}

// A long request on an idle server's only thread, then another once the first is answered:
// the first's turns leave the queue empty, and the second gets its turns all the same.
TEST(Turns, LongRequestsOneAfterAnotherOnAnIdleServerAreEachAnswered) {
    RunningServer server(testing::interop_settings(), 1);
    ASSERT_TRUE(server.error().empty()) << server.error();
    RawClient client(server.port());
    ASSERT_TRUE(client.connect_session());
    const NodeId label = NodeId::string(server.ns(), "Label");
    WriteRequest write;
    write.request_header = client.header();
    WriteValue text;
    text.node_id = label;
    text.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
    text.value = DataValue(Variant(std::string(2048, 'x')));
    write.nodes_to_write.push_back(text);
    ASSERT_TRUE(client.call(write));
    // Many slices, counted by items or by bytes.
    std::vector<ReadValueId> items(100);
    for (auto& item : items) {
        item.node_id = label;
        item.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
    }
    for (int request = 0; request < 3; ++request) {
        auto values = client.read(items);
        ASSERT_TRUE(values) << "request " << request;
        EXPECT_EQ(values->size(), items.size());
    }
}

// A Browse of `count` times the Objects folder, one reference per node: each result holds a
// continuation point while the session has one left.
BrowseRequest paged_browse(const RequestHeader& header, std::size_t count) {
    BrowseDescription description;
    description.node_id = NodeId::numeric(id::ObjectsFolder);
    description.browse_direction = BrowseDirection::Forward;
    description.reference_type_id = NodeId::numeric(id::HierarchicalReferences);
    description.include_subtypes = true;
    description.result_mask = 0x3F;
    BrowseRequest request;
    request.request_header = header;
    request.requested_max_references_per_node = 1;
    request.nodes_to_browse.assign(count, description);
    return request;
}

// The continuation points an answer hands out; nothing when it is no BrowseResponse.
std::optional<std::size_t> points_in(const std::optional<AnyMessage>& answer) {
    const auto* browsed = answer ? std::get_if<BrowseResponse>(&*answer) : nullptr;
    if (browsed == nullptr) {
        return std::nullopt;
    }
    std::size_t points = 0;
    for (const auto& result : browsed->results) {
        points += result.continuation_point.is_null() || result.continuation_point.empty() ? 0 : 1;
    }
    return points;
}

// A peer that closes its socket while its long Browse is being answered: the server stops
// building the answer, closes the socket and frees the slot. The server's only thread is held
// while the request and the close arrive, so that the close is there before the first slice.
// What shows that the answer was never finished: the continuation points it made are gone from
// the session, which a newcomer takes over.
TEST(VanishedPeers, APeerThatLeavesDuringALongBrowseHasItsWorkStoppedAndItsSlotFreed) {
    auto settings = testing::interop_settings();
    settings.limits.max_connections = 1;
    RunningServer server(settings, 1);
    ASSERT_TRUE(server.error().empty()) << server.error();
    const std::size_t points = settings.limits.max_browse_continuation_points;
    constexpr std::size_t kNodes = 500;  // many slices
    auto gone = [&] {
        return qv_test::eventually([&] { return server.handle().connection_count() == 0; },
                                   qv_test::default_limit);
    };

    // A peer that stays gets every point its session may hold.
    {
        RawClient staying(server.port());
        ASSERT_TRUE(staying.connect_session());
        EXPECT_EQ(points_in(staying.call(paged_browse(staying.header(), kNodes))), points);
    }
    ASSERT_TRUE(gone());

    RawClient leaving(server.port());
    ASSERT_TRUE(leaving.connect_session());
    const RequestHeader session = leaving.header();
    {
        std::promise<void> entered;
        std::promise<void> release;
        boost::asio::post(server.pool().executor(),
                          [&entered, held = release.get_future().share()] {
                              entered.set_value();
                              held.wait();
                          });
        auto held = entered.get_future();
        qv_test::wait_ready(held, "the hold of the server's thread", std::chrono::seconds(10));
        struct Releaser {
            std::promise<void>& release;
            ~Releaser() { release.set_value(); }
        } releaser{release};
        for (const auto& chunk : leaving.message_chunks(paged_browse(session, kNodes))) {
            ASSERT_TRUE(leaving.send_raw(chunk));
        }
        leaving.close();
    }
    // Its slot is free: the server takes one connection, and a newcomer gets in.
    ASSERT_TRUE(gone());
    RawClient newcomer(server.port());
    ASSERT_TRUE(newcomer.hello() && newcomer.open_channel());
    ActivateSessionRequest activate;
    activate.request_header = session;
    activate.user_identity_token = ExtensionObject::from(AnonymousIdentityToken{"ANONYMOUS"});
    auto activated = newcomer.call(activate);
    ASSERT_TRUE(activated && std::holds_alternative<ActivateSessionResponse>(*activated));
    EXPECT_EQ(points_in(newcomer.call(paged_browse(session, points))), points);
}

// A peer that asks for a large answer, does not read it and closes while it waits to be
// written: the server closes the socket and frees the slot.
TEST(VanishedPeers, APeerThatLeavesWhileItsAnswerWaitsToBeWrittenIsClosed) {
    auto settings = testing::interop_settings();
    settings.limits.max_connections = 1;
    RunningServer server(settings, 1);
    ASSERT_TRUE(server.error().empty()) << server.error();
    {
        RawClient leaving(server.port());
        ASSERT_TRUE(leaving.connect_session());
        const NodeId label = NodeId::string(server.ns(), "Label");
        WriteRequest write;
        write.request_header = leaving.header();
        WriteValue text;
        text.node_id = label;
        text.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
        text.value = DataValue(Variant(std::string(64 * 1024, 'x')));
        write.nodes_to_write.push_back(text);
        ASSERT_TRUE(leaving.call(write));
        // More than the sockets between them hold: most of it waits on the server's side.
        ReadRequest read;
        read.request_header = leaving.header();
        ReadValueId item;
        item.node_id = label;
        item.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
        read.nodes_to_read.assign(100, item);
        for (const auto& chunk : leaving.message_chunks(read)) {
            ASSERT_TRUE(leaving.send_raw(chunk));
        }
        ASSERT_TRUE(qv_test::readable_within(leaving.socket().native_handle()));
        leaving.close();
    }
    ASSERT_TRUE(qv_test::eventually([&] { return server.handle().connection_count() == 0; },
                                    qv_test::default_limit));
    RawClient newcomer(server.port());
    EXPECT_TRUE(newcomer.connect_session());
}

}  // namespace
}  // namespace uastack::server
