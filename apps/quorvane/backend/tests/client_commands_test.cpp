// The client-mode commands end to end: against our own built-in server and against a node-opcua
// server, through the router.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <zq_opcua/server.hpp>

#include "call.hpp"
#include "fixtures.hpp"
#include "peers.hpp"
#include "quorvane/app_state.hpp"
#include "qv_test/wait.hpp"

namespace {

using nlohmann::json;
using quorvane::AppState;
using quorvane::test::call;
using quorvane::test::client_config;
using quorvane::test::PeerServer;
using quorvane::test::start_call;

json tag(const std::string& node_id, const std::string& name, const std::string& data_type) {
    return {{"node_id", node_id}, {"name", name}, {"data_type", data_type}};
}

json value_record(json value) {
    return {
        {"node_id", "ignored"}, {"name", "ignored"}, {"value", std::move(value)}, {"timestamp", 0}};
}

const json* find_by_name(const json& list, const std::string& name) {
    for (const auto& entry : list) {
        if (entry["name"] == name) {
            return &entry;
        }
    }
    return nullptr;
}

void wait_until_slot_locked(const std::shared_ptr<AppState>& state) {
    EXPECT_TRUE(qv_test::eventually([&] { return state->client->mutex.is_locked(); },
                                    std::chrono::seconds(5), std::chrono::milliseconds(1)));
}

TEST(ClientCommands, AgainstTheBuiltInServer) {
    auto state = AppState::create();
    const auto started = call(state, "server_start", {{"port", 0}});
    ASSERT_TRUE(started.ok) << started.error();
    const std::string url = started.value.get<std::string>();

    const auto connected = call(state, "connect", {{"config", client_config(url)}});
    ASSERT_TRUE(connected.ok) << connected.error();
    EXPECT_EQ(connected.value, json(nullptr));

    const auto browsed = call(state, "browse_nodes");
    ASSERT_TRUE(browsed.ok) << browsed.error();
    ASSERT_EQ(browsed.value.size(), 16u) << browsed.value.dump();
    for (size_t i = 0; i < 16; ++i) {
        const auto& row = zq_opcua::server::DEFAULT_NODES[i];
        EXPECT_EQ(browsed.value[i]["name"], row.name);
        EXPECT_EQ(browsed.value[i]["data_type"], row.data_type);
        EXPECT_EQ(browsed.value[i].size(), 3u);
    }

    // Read back what browse gave, as the page does.
    const auto read = call(state, "read_tags", {{"tags", browsed.value}});
    ASSERT_TRUE(read.ok) << read.error();
    ASSERT_EQ(read.value.size(), 16u);
    EXPECT_EQ(read.value[0]["value"], json(0.0));
    EXPECT_EQ(read.value[7]["value"], json(false));
    EXPECT_GT(read.value[0]["timestamp"].get<std::uint64_t>(), 1600000000000ull);

    const json level = browsed.value[2];
    const auto written = call(state, "write_tag", {{"tag", level}, {"value", value_record(7.5)}});
    EXPECT_TRUE(written.ok) << written.error();
    EXPECT_EQ(written.value, json(nullptr));
    EXPECT_EQ(call(state, "read_tags", {{"tags", json::array({level})}}).value[0]["value"],
              json(7.5));
    EXPECT_EQ(call(state, "server_read_nodes").value[2]["value"], json(7.5));

    // An empty list reads as an empty list once connected.
    EXPECT_EQ(call(state, "read_tags", {{"tags", json::array()}}).value, json::array());

    const auto refused = call(state, "write_tag",
                              {{"tag", browsed.value[7]}, {"value", value_record("not a bool")}});
    EXPECT_EQ(refused.error().rfind("Write failed: ", 0), 0u) << refused.error();

    EXPECT_EQ(call(state, "disconnect").value, json(nullptr));
    EXPECT_EQ(call(state, "browse_nodes").error(), "Not connected");
    EXPECT_EQ(call(state, "read_tags", {{"tags", json::array({level})}}).error(), "Not connected");
    EXPECT_TRUE(call(state, "server_stop").ok);
}

TEST(ClientCommands, AgainstANodeOpcuaServer) {
    PeerServer peer;
    ASSERT_NE(peer.port(), 0);
    auto state = AppState::create();
    // The array form of the config, as the records allow.
    const auto connected = call(state, "connect", {{"config", json::array({peer.url()})}});
    ASSERT_TRUE(connected.ok) << connected.error();

    const auto browsed = call(state, "browse_nodes");
    ASSERT_TRUE(browsed.ok) << browsed.error();
    struct Expected {
        std::string name;
        std::string data_type;
        json value;
    };
    const std::vector<Expected> expected = {
        {"Double", "Double", 1.5},   {"Flag", "Boolean", true},   {"Count", "Int32", 7},
        {"Text", "String", "hello"}, {"ReadOnly", "Double", 2.5}, {"Slow", "Double", 3.5},
    };
    const auto read = call(state, "read_tags", {{"tags", browsed.value}});
    ASSERT_TRUE(read.ok) << read.error();
    for (const auto& e : expected) {
        const json* node = find_by_name(browsed.value, e.name);
        ASSERT_NE(node, nullptr) << e.name << " in " << browsed.value.dump();
        EXPECT_EQ((*node)["node_id"], "ns=1;s=Peer." + e.name);
        EXPECT_EQ((*node)["data_type"], e.data_type);
        const json* value = find_by_name(read.value, e.name);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ((*value)["value"], e.value) << e.name;
    }

    const json count = tag("ns=1;s=Peer.Count", "Count", "Int32");
    EXPECT_TRUE(call(state, "write_tag", {{"tag", count}, {"value", value_record(9)}}).ok);
    EXPECT_EQ(call(state, "read_tags", {{"tags", json::array({count})}}).value[0]["value"],
              json(9));
    const auto rejected = call(
        state, "write_tag",
        {{"tag", tag("ns=1;s=Peer.ReadOnly", "ReadOnly", "Double")}, {"value", value_record(1.0)}});
    EXPECT_EQ(rejected.error().rfind("Write failed: Write rejected: ", 0), 0u) << rejected.error();
    EXPECT_TRUE(call(state, "disconnect").ok);
}

TEST(ClientCommands, FailedConnectLeavesTheConnectedClientWorking) {
    PeerServer peer;
    ASSERT_NE(peer.port(), 0);
    auto state = AppState::create();
    ASSERT_TRUE(call(state, "connect", {{"config", client_config(peer.url())}}).ok);

    const auto failed =
        call(state, "connect", {{"config", client_config("opc.tcp://localhost:1")}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error().rfind("Connection failed: ", 0), 0u) << failed.error();

    const json double_tag = tag("ns=1;s=Peer.Double", "Double", "Double");
    const auto read = call(state, "read_tags", {{"tags", json::array({double_tag})}});
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.value[0]["value"], json(1.5));
    EXPECT_TRUE(call(state, "disconnect").ok);
}

TEST(ClientCommands, ClientWorkIsSerialisedOnTheSlot) {
    PeerServer peer;
    ASSERT_NE(peer.port(), 0);
    auto state = AppState::create();
    ASSERT_TRUE(call(state, "connect", {{"config", client_config(peer.url())}}).ok);
    const json slow = json::array({tag("ns=1;s=Peer.Slow", "Slow", "Double")});

    // Two reads in flight both answer, each with its own value and timestamp.
    auto first = start_call(state, "read_tags", {{"tags", slow}});
    auto second = start_call(state, "read_tags", {{"tags", slow}});
    ASSERT_TRUE(first && second);
    const auto a = first->wait();
    const auto b = second->wait();
    ASSERT_TRUE(a.ok) << a.error();
    ASSERT_TRUE(b.ok) << b.error();
    EXPECT_EQ(a.value[0]["value"], json(3.5));
    EXPECT_EQ(b.value[0]["value"], json(3.5));

    // A disconnect issued while a read runs waits for it; the read completes on the client.
    auto running = start_call(state, "read_tags", {{"tags", slow}});
    ASSERT_TRUE(running);
    wait_until_slot_locked(state);
    auto disconnect = start_call(state, "disconnect", json::object());
    ASSERT_TRUE(disconnect);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(disconnect->ready()) << "disconnect must wait for the read that holds the slot";
    const auto read = running->wait();
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.value[0]["value"], json(3.5));
    EXPECT_EQ(disconnect->wait().value, json(nullptr));
    EXPECT_EQ(call(state, "read_tags", {{"tags", slow}}).error(), "Not connected");
}

}  // namespace
