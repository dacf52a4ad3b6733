// The built-in server and simulation commands end to end: through the router, with an
// independent node-opcua client reading what the server serves.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <zq_opcua/server.hpp>

#include "call.hpp"
#include "fixtures.hpp"
#include "peers.hpp"
#include "quorvane/app_state.hpp"
#include "qv_test/raw_client.hpp"
#include "qv_test/sockets.hpp"
#include "qv_test/wait.hpp"
#include "uastack/node_ids.hpp"

namespace {

using nlohmann::json;
using quorvane::AppState;
using quorvane::test::call;
using quorvane::test::peer_read_all;
using quorvane::test::reactor_profile;
using quorvane::test::start_call;
using zq_opcua::server::DEFAULT_NODES;

std::uint16_t port_of(const std::string& url) {
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

std::string start_server(const std::shared_ptr<AppState>& state) {
    auto answer = call(state, "server_start", {{"port", 0}});
    EXPECT_TRUE(answer.ok) << answer.error();
    return answer.ok ? answer.value.get<std::string>() : std::string();
}

size_t store_size(const std::shared_ptr<AppState>& state) {
    auto guard = state->store.nodes->lock.try_read();
    while (!guard) {
        std::this_thread::yield();
        guard = state->store.nodes->lock.try_read();
    }
    return state->store.nodes->map.size();
}

json store_entry(const std::shared_ptr<AppState>& state, const std::string& node_id) {
    // A simulation may be writing: wait for the read lock without a task.
    auto guard = state->store.nodes->lock.try_read();
    while (!guard) {
        std::this_thread::yield();
        guard = state->store.nodes->lock.try_read();
    }
    auto it = state->store.nodes->map.find(node_id);
    if (it == state->store.nodes->map.end()) {
        return json();
    }
    return {{"name", it->second.name},
            {"data_type", it->second.data_type},
            {"value", it->second.value}};
}

json peer_value(const json& listing, const std::string& name) {
    for (const auto& entry : listing) {
        if (entry["name"] == name) {
            return entry["value"];
        }
    }
    ADD_FAILURE() << "no variable " << name;
    return json();
}

json profile(const std::string& node_id, double base, double variance = 0, double noise = 0) {
    return {{"id", "p"},
            {"name", "P"},
            {"description", "d"},
            {"registers", json::array({{{"nodeId", node_id},
                                        {"name", "Reg"},
                                        {"dataType", "Double"},
                                        {"base", base},
                                        {"variance", variance},
                                        {"noise", noise},
                                        {"period", 1000},
                                        {"min", nullptr},
                                        {"max", nullptr},
                                        {"isBool", false}}})}};
}

bool eventually(const std::function<bool()>& condition) {
    return qv_test::eventually(condition, std::chrono::seconds(10), std::chrono::milliseconds(20));
}

TEST(ServerCommands, StartServeReadWriteStop) {
    auto state = AppState::create();
    const std::string url = start_server(state);
    ASSERT_EQ(url.rfind("opc.tcp://localhost:", 0), 0u) << url;
    EXPECT_GT(port_of(url), 0);
    EXPECT_TRUE(state->store.is_server_running());

    // Seeded: sixteen entries, Booleans false, the rest 0.0.
    ASSERT_EQ(store_size(state), 16u);  // before the writes below
    for (const auto& row : DEFAULT_NODES) {
        const json entry = store_entry(state, std::string(row.node_id));
        EXPECT_EQ(entry["name"], row.name);
        EXPECT_EQ(entry["value"], row.data_type == "Boolean" ? json(false) : json(0.0));
    }

    EXPECT_EQ(call(state, "server_start", {{"port", 0}}).error(), "Server already running");
    EXPECT_TRUE(state->store.is_server_running());

    // An independent client sees the sixteen variables at zero.
    const json listing = peer_read_all(url);
    ASSERT_EQ(listing.size(), 16u) << listing.dump();
    for (size_t i = 0; i < DEFAULT_NODES.size(); ++i) {
        EXPECT_EQ(listing[i]["name"], DEFAULT_NODES[i].name);
        EXPECT_EQ(listing[i]["value"],
                  DEFAULT_NODES[i].data_type == "Boolean" ? json(false) : json(0));
    }

    // server_read_nodes: sixteen objects in table order, keys sorted, one timestamp.
    const auto read = call(state, "server_read_nodes", {{"ignored", true}});
    ASSERT_TRUE(read.ok);
    ASSERT_EQ(read.value.size(), 16u);
    std::set<std::uint64_t> stamps;
    for (size_t i = 0; i < DEFAULT_NODES.size(); ++i) {
        const json& node = read.value[i];
        EXPECT_EQ(node["node_id"], DEFAULT_NODES[i].node_id);
        EXPECT_EQ(node["data_type"], DEFAULT_NODES[i].data_type);
        stamps.insert(node["timestamp"].get<std::uint64_t>());
    }
    EXPECT_EQ(stamps.size(), 1u);
    // Milliseconds since 1601: beyond the Unix-epoch count by 11644473600000.
    EXPECT_GT(*stamps.begin(), 11644473600000ull + 1600000000000ull);
    const std::string first = read.value[0].dump();
    EXPECT_EQ(first.rfind(R"({"data_type":"Double","name":"Temperature","node_id":)", 0), 0u)
        << first;

    struct WriteCase {
        std::string node_id;
        json value;
        std::string error;  // empty: succeeds
    };
    const std::vector<WriteCase> writes = {
        {"ns=2;s=Reactor.Level", 5, ""},
        {"ns=2;s=Boiler.SafetyValve", 1, "expected bool"},
        {"ns=2;s=Boiler.SafetyValve", true, ""},
        {"ns=2;s=Boiler.Efficiency", "high", "expected number"},
        {"ns=2;s=Nope", 1.0, "Node not found: ns=2;s=Nope"},
        // Another namespace number finds the same variable but converts as Double.
        {"ns=5;s=Reactor.Status.Running", 3, ""},
    };
    for (const auto& w : writes) {
        const auto answer =
            call(state, "server_write_node", {{"nodeId", w.node_id}, {"value", w.value}});
        if (w.error.empty()) {
            EXPECT_TRUE(answer.ok) << w.node_id << ": " << answer.error();
            EXPECT_EQ(answer.value, json(nullptr));
        } else {
            EXPECT_EQ(answer.error(), w.error) << w.node_id;
        }
    }
    // The store keeps the page's JSON (the integer 5) under its seeded name and type.
    EXPECT_EQ(store_entry(state, "ns=2;s=Reactor.Level"),
              (json{{"name", "Level"}, {"data_type", "Double"}, {"value", 5}}));
    EXPECT_TRUE(store_entry(state, "ns=2;s=Reactor.Level")["value"].is_number_integer());
    EXPECT_EQ(store_entry(state, "ns=2;s=Boiler.SafetyValve")["value"], json(true));
    EXPECT_EQ(store_entry(state, "ns=2;s=Boiler.Efficiency")["value"], json(0.0));
    EXPECT_TRUE(store_entry(state, "ns=2;s=Nope").is_null());
    EXPECT_EQ(
        store_entry(state, "ns=5;s=Reactor.Status.Running"),
        (json{{"name", "ns=5;s=Reactor.Status.Running"}, {"data_type", "Variant"}, {"value", 3}}));
    EXPECT_EQ(store_entry(state, "ns=2;s=Reactor.Status.Running")["value"], json(false));

    const json after = peer_read_all(url);
    EXPECT_EQ(peer_value(after, "Level"), json(5));
    EXPECT_EQ(peer_value(after, "SafetyValve"), json(true));

    const auto read_back = call(state, "server_read_nodes");
    EXPECT_EQ(read_back.value[2]["value"], json(5.0));
    EXPECT_EQ(read_back.value[15]["value"], json(true));

    // Stop: the flag clears, reads are empty, writes refused; the store keeps its entries.
    EXPECT_EQ(call(state, "server_stop").value, json(nullptr));
    EXPECT_FALSE(state->store.is_server_running());
    EXPECT_EQ(call(state, "server_read_nodes").value, json::array());
    EXPECT_EQ(call(state, "server_write_node", {{"nodeId", "ns=2;s=Reactor.Level"}, {"value", 1}})
                  .error(),
              "Server not initialized");
    EXPECT_EQ(call(state, "server_stop").error(), "Server not running");
    EXPECT_EQ(store_size(state), 17u);

    // A new start: fresh variables at zero, the store as it was.
    const std::string again = start_server(state);
    EXPECT_TRUE(state->store.is_server_running());
    EXPECT_EQ(call(state, "server_read_nodes").value[2]["value"], json(0.0));
    EXPECT_EQ(store_entry(state, "ns=2;s=Reactor.Level")["value"], json(5));
    EXPECT_TRUE(call(state, "server_stop").ok);
}

// As many Browses of one node as one request may carry, which hold the thread serving it for a
// long while.
uastack::BrowseRequest most_browses(uastack::server::testing::RawClient& raw, std::uint32_t node,
                                    std::uint32_t reference_type, uastack::NodeClass node_class) {
    uastack::BrowseRequest request;
    request.request_header = raw.header();
    uastack::BrowseDescription description;
    description.node_id = uastack::NodeId::numeric(node);
    description.browse_direction = uastack::BrowseDirection::Forward;
    description.reference_type_id = uastack::NodeId::numeric(reference_type);
    description.include_subtypes = true;
    description.node_class_mask = static_cast<std::uint32_t>(node_class);
    description.result_mask = 0x3F;
    request.nodes_to_browse.assign(uastack::server::ServerLimits{}.max_nodes_per_browse,
                                   description);
    return request;
}

// The Objects folder's objects: a long Browse with a small answer.
uastack::BrowseRequest large_browse(uastack::server::testing::RawClient& raw) {
    return most_browses(raw, uastack::id::ObjectsFolder, uastack::id::HierarchicalReferences,
                        uastack::NodeClass::Object);
}

// The subtypes of the base object type filtered down to none: a Browse that reads the address
// space for a long while and answers nothing.
uastack::BrowseRequest long_browse(uastack::server::testing::RawClient& raw) {
    return most_browses(raw, uastack::id::BaseObjectType, uastack::id::References,
                        uastack::NodeClass::View);
}

// Peers with a session each that send one kind of Browse back to back until destroyed, each
// waiting for its last answer, so nothing of theirs is still served when they are gone.
class BrowsingPeers {
  public:
    using Request = uastack::BrowseRequest (*)(uastack::server::testing::RawClient&);

    // How long a peer waits for the server: a long Browse on a machine busy with other builds
    // takes tens of seconds, and more so behind another one on the same thread. Far above that,
    // below the test's own time-out.
    static constexpr auto kAnswerLimit = std::chrono::seconds(90);

    BrowsingPeers(std::uint16_t port, std::size_t count, Request request) {
        for (std::size_t i = 0; i < count; ++i) {
            peers_.emplace_back([this, port, request] {
                uastack::server::testing::RawClient raw(port);
                raw.set_answer_limit(kAnswerLimit);
                if (!raw.connect_session()) {
                    ADD_FAILURE() << "a browsing peer found no session";
                    ++settled_;
                    return;
                }
                ++browsing_;
                ++settled_;
                while (!done_.load()) {
                    auto answer = raw.call(request(raw));
                    if (!answer || !std::holds_alternative<uastack::BrowseResponse>(*answer)) {
                        ADD_FAILURE() << "a long Browse went unanswered";
                        return;
                    }
                }
            });
        }
        // A peer's handshake may wait behind another's Browse on the thread it shares.
        qv_test::eventually([&] { return settled_.load() == count; }, kAnswerLimit,
                            std::chrono::milliseconds(20));
        EXPECT_EQ(browsing_.load(), count);
    }
    BrowsingPeers(const BrowsingPeers&) = delete;
    BrowsingPeers& operator=(const BrowsingPeers&) = delete;
    ~BrowsingPeers() {
        done_ = true;
        for (auto& peer : peers_) {
            peer.join();
        }
    }

  private:
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> browsing_{0};
    std::atomic<std::size_t> settled_{0};  // browsing, or given up
    std::vector<std::thread> peers_;
};

TEST(ServerCommands, PeersBrowsingDoNotStallTheCommands) {
    auto state = AppState::create();
    const std::uint16_t port = port_of(start_server(state));
    {
        // More peers than the pool has threads: were any thread open to them, the commands'
        // would take one.
        BrowsingPeers peers(port, runtime::shared_pool().size() + 1, &large_browse);
        for (int poll = 0; poll < 10; ++poll) {
            auto pending = start_call(state, "server_read_nodes", json::object());
            ASSERT_TRUE(pending);
            // A stall detector, not a speed figure: a poll waiting behind a Browse takes seconds.
            auto answer = pending->wait(std::chrono::milliseconds(1500));
            EXPECT_TRUE(answer.ok) << answer.error();
        }
    }
    EXPECT_TRUE(call(state, "server_stop").ok);
}

// A write takes the address space for itself; peers browsing back to back, one always inside
// a Browse, let it in between two nodes instead of holding it out for whole Browses.
TEST(ServerCommands, PeersBrowsingDoNotHoldUpTheWrites) {
    auto state = AppState::create();
    const std::uint16_t port = port_of(start_server(state));
    {
        BrowsingPeers peers(port, 2, &long_browse);
        for (int write = 0; write < 10; ++write) {
            auto pending = start_call(state, "server_write_node",
                                      {{"nodeId", "ns=2;s=Reactor.Level"}, {"value", write}});
            ASSERT_TRUE(pending);
            // A stall detector, not a speed figure: a write waiting for whole Browses takes
            // seconds.
            auto answer = pending->wait(std::chrono::milliseconds(1000));
            EXPECT_TRUE(answer.ok) << answer.error();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_TRUE(call(state, "server_stop").ok);
}

// Holds every thread of the shared pool but the one of `kept` until it is destroyed.
class OtherThreadsHeld {
  public:
    explicit OtherThreadsHeld(const runtime::asio::any_io_executor& kept) {
        auto& pool = runtime::shared_pool();
        std::size_t held = 0;
        for (std::size_t i = 0; i < pool.size(); ++i) {
            auto ex = pool.next_executor();
            if (ex == kept) {
                continue;
            }
            ++held;
            // The held threads share the gate, which outlives this object until they let go.
            runtime::asio::post(ex, [gate = gate_] {
                std::unique_lock lock(gate->mutex);
                ++gate->entered;
                gate->changed.notify_all();
                gate->changed.wait(lock, [&] { return gate->released; });
            });
        }
        std::unique_lock lock(gate_->mutex);
        EXPECT_TRUE(gate_->changed.wait_for(lock, std::chrono::seconds(10),
                                            [&] { return gate_->entered == held; }));
    }
    ~OtherThreadsHeld() {
        std::lock_guard lock(gate_->mutex);
        gate_->released = true;
        gate_->changed.notify_all();
    }

  private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t entered = 0;
        bool released = false;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

json default_tags() {
    json tags = json::array();
    for (const auto& row : DEFAULT_NODES) {
        tags.push_back(
            {{"node_id", row.node_id}, {"name", row.name}, {"data_type", row.data_type}});
    }
    return tags;
}

// The in-app client's connection to the built-in server runs on the commands' thread, so a call
// and its answer never wait for another thread: with every other thread held, the client still
// connects and reads, again and again.
TEST(ServerCommands, InAppClientIsServedOnTheCommandThread) {
    auto state = AppState::create();
    const std::string url = start_server(state);
    {
        OtherThreadsHeld others(state->executor);
        for (int round = 0; round < 3; ++round) {
            auto connected = call(state, "connect", {{"config", {{"endpoint_url", url}}}});
            ASSERT_TRUE(connected.ok) << connected.error();
            auto read = call(state, "read_tags", {{"tags", default_tags()}});
            ASSERT_TRUE(read.ok) << read.error();
            EXPECT_EQ(read.value.size(), DEFAULT_NODES.size());
            EXPECT_TRUE(call(state, "disconnect").ok);
        }
    }
    EXPECT_TRUE(call(state, "server_stop").ok);
}

// Outside peers that hold every connection slot or every session keep no client out: an
// outside one gets in, and the in-app client connects at once.
TEST(ServerCommands, OutsidePeersDoNotLockClientsOut) {
    using uastack::server::testing::RawClient;
    using Held = std::vector<std::unique_ptr<RawClient>>;
    constexpr int kPeers = 64;  // the server's limit of each
    struct Case {
        const char* what;
        std::function<void(std::uint16_t port, Held& held)> take_all;
    };
    const std::vector<Case> cases = {
        {"half-finished Hellos",
         [](std::uint16_t port, Held& held) {
             auto hello = uastack::transport::encode_hello(uastack::transport::make_hello(
                 uastack::transport::TransportLimits{}, "opc.tcp://x"));
             hello.resize(10);
             for (int i = 0; i < kPeers; ++i) {
                 held.push_back(std::make_unique<RawClient>(port));
                 EXPECT_TRUE(held.back()->send_raw(hello));
             }
         }},
        {"sessions of an hour whose sockets were dropped",
         [](std::uint16_t port, Held&) {
             for (int i = 0; i < kPeers; ++i) {
                 RawClient raw(port);
                 EXPECT_TRUE(raw.hello() && raw.open_channel() &&
                             raw.create_and_activate(60 * 60 * 1000));
             }
         }},
    };
    for (const auto& c : cases) {
        auto state = AppState::create();
        const std::string url = start_server(state);
        // No command runs now, so the server may be looked at without its mutex.
        const uastack::server::ServerHandle server = *state->server->server.handle;
        Held held;
        c.take_all(port_of(url), held);
        EXPECT_TRUE(eventually([&] { return server.connection_count() == held.size(); })) << c.what;
        RawClient outside(port_of(url));
        EXPECT_TRUE(outside.connect_session()) << c.what;
        auto connected = call(state, "connect", {{"config", {{"endpoint_url", url}}}});
        EXPECT_TRUE(connected.ok) << c.what << ": " << connected.error();
        EXPECT_TRUE(call(state, "disconnect").ok);
        EXPECT_TRUE(call(state, "server_stop").ok);
    }
}

TEST(ServerCommands, BindFailureChangesNothing) {
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof(address);
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    const int taken = ntohs(address.sin_port);

    auto state = AppState::create();
    const auto answer = call(state, "server_start", {{"port", taken}});
    EXPECT_EQ(answer.error().rfind("Bind failed: ", 0), 0u) << answer.error();
    EXPECT_FALSE(state->store.is_server_running());
    EXPECT_TRUE(state->store.nodes->map.empty());
    ::close(blocker);

    start_server(state);
    EXPECT_TRUE(call(state, "server_stop").ok);
}

// A stop sent together with a start on the same port, as a quick Stop and Start on the page
// does: the stop answers once the port is free, so the start binds it, also while a client has a
// session open. The port is one that no socket bound to port 0 can be given while it is free.
TEST(ServerCommands, StartRightAfterStopRebindsThePort) {
    for (const bool with_client : {false, true}) {
        SCOPED_TRACE(with_client ? "a client connected" : "no client");
        auto state = AppState::create();
        const std::uint16_t port = qv_test::unused_port();
        ASSERT_NE(port, 0);
        const auto first = call(state, "server_start", {{"port", port}});
        ASSERT_TRUE(first.ok) << first.error();
        for (int round = 0; round < 20; ++round) {
            std::optional<uastack::server::testing::RawClient> client;
            if (with_client) {
                client.emplace(port);
                ASSERT_TRUE(client->connect_session()) << "round " << round;
            }
            auto stop = start_call(state, "server_stop", json::object());
            auto start = start_call(state, "server_start", {{"port", port}});
            ASSERT_TRUE(stop && start);
            EXPECT_TRUE(stop->wait().ok) << "round " << round;
            const auto started = start->wait();
            ASSERT_TRUE(started.ok) << "round " << round << ": " << started.error();
            EXPECT_EQ(port_of(started.value.get<std::string>()), port);
        }
        EXPECT_TRUE(call(state, "server_stop").ok);
    }
}

TEST(SimCommands, RunBoundToTheRunningServerDrivesWhatClientsRead) {
    auto state = AppState::create();
    const std::string url = start_server(state);
    ASSERT_TRUE(call(state, "sim_start", {{"profile", reactor_profile()}, {"intervalMs", 50}}).ok);
    EXPECT_TRUE(state->sim_running->is_set());

    ASSERT_TRUE(eventually([&] { return call(state, "sim_read_values").value.size() == 2; }));
    const json values = call(state, "sim_read_values").value;
    EXPECT_GE(values[0].get<double>(), 175.0);
    EXPECT_LE(values[0].get<double>(), 195.0);
    EXPECT_EQ(values[1], json(1.0));

    const json listing = peer_read_all(url);
    const double temperature = peer_value(listing, "Temperature").get<double>();
    EXPECT_GE(temperature, 175.0);
    EXPECT_LE(temperature, 195.0);
    EXPECT_EQ(peer_value(listing, "Running"), json(true));
    EXPECT_EQ(peer_value(listing, "Level"), json(0));  // not in the profile

    EXPECT_EQ(call(state, "sim_stop").value, json(nullptr));
    EXPECT_FALSE(state->sim_running->is_set());
    EXPECT_EQ(call(state, "sim_read_values").value, json::array());
    // Once stopped nothing writes the variables any more.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const json frozen = call(state, "server_read_nodes").value[0]["value"];
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(call(state, "server_read_nodes").value[0]["value"], frozen);
    EXPECT_TRUE(call(state, "server_stop").ok);
}

TEST(SimCommands, RunStartedWithoutServerWritesOnlyTheStore) {
    auto state = AppState::create();
    ASSERT_TRUE(call(state, "sim_start", {{"profile", reactor_profile()}, {"intervalMs", 20}}).ok);
    // Seeded by the run with its own names and types.
    EXPECT_EQ(store_entry(state, "ns=2;s=Reactor.Status.Running")["data_type"], "Boolean");
    start_server(state);
    // server_start keeps the run's entries.
    EXPECT_EQ(store_size(state), 16u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const json nodes = call(state, "server_read_nodes").value;
    EXPECT_EQ(nodes[0]["value"], json(0.0));
    EXPECT_EQ(nodes[7]["value"], json(false));
    EXPECT_TRUE(eventually([&] {
        const double v = store_entry(state, "ns=2;s=Reactor.Temperature")["value"].get<double>();
        return v >= 175.0 && v <= 195.0;
    }));
    EXPECT_TRUE(call(state, "sim_stop").ok);
    EXPECT_TRUE(call(state, "server_stop").ok);
}

TEST(SimCommands, OverlappingStartsLeaveExactlyOneRunWriting) {
    auto state = AppState::create();
    const std::string node = "ns=2;s=Overlap";
    std::vector<quorvane::test::PendingCall> starts;
    for (int i = 0; i < 6; ++i) {
        auto pending = start_call(state, "sim_start",
                                  {{"profile", profile(node, 100.0 * (i + 1))}, {"intervalMs", 5}});
        ASSERT_TRUE(pending.has_value());
        starts.push_back(std::move(*pending));
    }
    for (auto& pending : starts) {
        EXPECT_TRUE(pending.wait().ok);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Every sample over many ticks shows the same run's value.
    std::set<double> seen;
    for (int i = 0; i < 40; ++i) {
        const json values = call(state, "sim_read_values").value;
        if (values.size() == 1) {
            seen.insert(values[0].get<double>());
        }
        auto guard = state->store.nodes->lock.try_read();
        if (guard) {
            seen.insert(state->store.nodes->map.at(node).value.get<double>());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_TRUE(call(state, "sim_stop").ok);
}

TEST(SimCommands, StartWhileRunningReplacesTheRun) {
    auto state = AppState::create();
    const std::string node = "ns=2;s=Replace";
    ASSERT_TRUE(call(state, "sim_start", {{"profile", profile(node, 1.0)}, {"intervalMs", 5}}).ok);
    ASSERT_TRUE(
        eventually([&] { return call(state, "sim_read_values").value == json::array({1.0}); }));
    ASSERT_TRUE(call(state, "sim_start", {{"profile", profile(node, 2.0)}, {"intervalMs", 5}}).ok);
    ASSERT_TRUE(
        eventually([&] { return call(state, "sim_read_values").value == json::array({2.0}); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(call(state, "sim_read_values").value, json::array({2.0}));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An argument error leaves the running simulation alone.
    EXPECT_FALSE(call(state, "sim_start", {{"profile", profile(node, 3.0)}, {"intervalMs", 0}}).ok);
    EXPECT_TRUE(state->sim_running->is_set());
    EXPECT_TRUE(call(state, "sim_stop").ok);
}

}  // namespace
