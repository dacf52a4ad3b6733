// The client-mode commands end to end: against our own built-in server and against a node-opcua
// server, through the router.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <zq_opcua/server.hpp>

#include "call.hpp"
#include "fixtures.hpp"
#include "gate_relay.hpp"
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

// Builds a tag in the three-key shape `browse_nodes` returns, so a test can address a peer
// variable without browsing for it first.
json tag(const std::string& node_id, const std::string& name, const std::string& data_type) {
    return {{"node_id", node_id}, {"name", name}, {"data_type", data_type}};
}

// The record `write_tag` takes. The target is named by the separate `tag` argument, so here
// node_id and name are filled with "ignored" and timestamp with 0.
json value_record(json value) {
    return {
        {"node_id", "ignored"}, {"name", "ignored"}, {"value", std::move(value)}, {"timestamp", 0}};
}

// Returns a pointer into `list` for the first entry whose name matches, or null when none does.
// The pointer is valid only while that JSON lives, and every caller checks it with `ASSERT_NE`
// before dereferencing.
const json* find_by_name(const json& list, const std::string& name) {
    for (const auto& entry : list) {
        if (entry["name"] == name) {
            return &entry;
        }
    }
    return nullptr;
}

// One `AppState` runs both modes here: its client connects to the built-in server that the same
// state started.
TEST(ClientCommands, AgainstTheBuiltInServer) {
    auto state = AppState::create();
    // Port 0 lets the server take any free port; the answer's value is the endpoint URL, which is
    // passed unchanged to connect.
    const auto started = call(state, "server_start", {{"port", 0}});
    ASSERT_TRUE(started.ok) << started.error();
    const std::string url = started.value.get<std::string>();

    const auto connected = call(state, "connect", {{"config", client_config(url)}});
    ASSERT_TRUE(connected.ok) << connected.error();
    EXPECT_EQ(connected.value, json(nullptr));

    const auto browsed = call(state, "browse_nodes");
    ASSERT_TRUE(browsed.ok) << browsed.error();
    // Browse must list exactly the 16 `DEFAULT_NODES` rows in their order, each with only node_id,
    // name and data_type (size 3).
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
    // Indexes 0 and 7 rely on the order of `DEFAULT_NODES`: before any write, row 0 is expected to
    // read 0.0 and row 7 false.
    EXPECT_EQ(read.value[0]["value"], json(0.0));
    EXPECT_EQ(read.value[7]["value"], json(false));
    // The timestamp is taken as epoch milliseconds. A seconds value, about 1.7e9, falls far below
    // the 1.6e12 bound and fails, as does 0.
    EXPECT_GT(read.value[0]["timestamp"].get<std::uint64_t>(), 1600000000000ull);

    // Row 2 is written, then checked both through the client's read and through
    // `server_read_nodes`, so the write is seen on the built-in server's own node.
    const json level = browsed.value[2];
    const auto written = call(state, "write_tag", {{"tag", level}, {"value", value_record(7.5)}});
    EXPECT_TRUE(written.ok) << written.error();
    EXPECT_EQ(written.value, json(nullptr));
    EXPECT_EQ(call(state, "read_tags", {{"tags", json::array({level})}}).value[0]["value"],
              json(7.5));
    EXPECT_EQ(call(state, "server_read_nodes").value[2]["value"], json(7.5));

    // An empty list reads as an empty list once connected.
    EXPECT_EQ(call(state, "read_tags", {{"tags", json::array()}}).value, json::array());

    // Row 7 reads back as a boolean, so a string written to it must be refused with an error.
    const auto refused = call(state, "write_tag",
                              {{"tag", browsed.value[7]}, {"value", value_record("not a bool")}});
    // `rfind(prefix, 0)` is 0 exactly when the text starts with the prefix and npos otherwise;
    // every prefix check in this file uses this idiom.
    EXPECT_EQ(refused.error().rfind("Write failed: ", 0), 0u) << refused.error();

    EXPECT_EQ(call(state, "disconnect").value, json(nullptr));
    // After the disconnect, client commands fail while the built-in server keeps running, so
    // `server_stop` still succeeds.
    EXPECT_EQ(call(state, "browse_nodes").error(), "Not connected");
    EXPECT_EQ(call(state, "read_tags", {{"tags", json::array({level})}}).error(), "Not connected");
    EXPECT_TRUE(call(state, "server_stop").ok);
}

// A node-opcua peer, so the client is checked against a second server stack; variables are matched
// by name because the peer's browse order is not assumed.
TEST(ClientCommands, AgainstANodeOpcuaServer) {
    PeerServer peer;
    ASSERT_NE(peer.port(), 0);
    auto state = AppState::create();
    // The array form of the config, as the records allow.
    const auto connected = call(state, "connect", {{"config", json::array({peer.url()})}});
    // The peer's variables live under `ns=1;s=Peer.<name>`, which the loop below checks for each
    // expected entry.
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
    // The whole browse result is read, and each expected name is then looked up in both the browse
    // and read lists, so extra variables from the peer do not fail the test.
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

    // Count is an Int32, written as integer 9 and expected back as 9.
    const json count = tag("ns=1;s=Peer.Count", "Count", "Int32");
    EXPECT_TRUE(call(state, "write_tag", {{"tag", count}, {"value", value_record(9)}}).ok);
    EXPECT_EQ(call(state, "read_tags", {{"tags", json::array({count})}}).value[0]["value"],
              json(9));
    // The peer refuses writes to ReadOnly, and that refusal must appear inside the wrapper text as
    // "Write rejected: " right after "Write failed: ".
    const auto rejected = call(
        state, "write_tag",
        {{"tag", tag("ns=1;s=Peer.ReadOnly", "ReadOnly", "Double")}, {"value", value_record(1.0)}});
    EXPECT_EQ(rejected.error().rfind("Write failed: Write rejected: ", 0), 0u) << rejected.error();
    EXPECT_TRUE(call(state, "disconnect").ok);
}

// A second connect that fails must not replace or close the session the first connect made.
TEST(ClientCommands, FailedConnectLeavesTheConnectedClientWorking) {
    PeerServer peer;
    ASSERT_NE(peer.port(), 0);
    auto state = AppState::create();
    ASSERT_TRUE(call(state, "connect", {{"config", client_config(peer.url())}}).ok);

    const auto failed =
        call(state, "connect", {{"config", client_config("opc.tcp://localhost:1")}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error().rfind("Connection failed: ", 0), 0u) << failed.error();

    // Reading Double as 1.5 proves the first session still serves reads after the failed connect.
    const json double_tag = tag("ns=1;s=Peer.Double", "Double", "Double");
    const auto read = call(state, "read_tags", {{"tags", json::array({double_tag})}});
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.value[0]["value"], json(1.5));
    EXPECT_TRUE(call(state, "disconnect").ok);
}

// Both reads of Slow are started before either is waited on, and each must still get its own
// answer of 3.5 on the one session.
TEST(ClientCommands, ReadsOutAtOnceEachAnswer) {
    PeerServer peer;
    ASSERT_NE(peer.port(), 0);
    auto state = AppState::create();
    ASSERT_TRUE(call(state, "connect", {{"config", client_config(peer.url())}}).ok);
    const json slow = json::array({tag("ns=1;s=Peer.Slow", "Slow", "Double")});

    auto first = start_call(state, "read_tags", {{"tags", slow}});
    auto second = start_call(state, "read_tags", {{"tags", slow}});
    ASSERT_TRUE(first && second);
    const auto a = first->wait();
    const auto b = second->wait();
    ASSERT_TRUE(a.ok) << a.error();
    ASSERT_TRUE(b.ok) << b.error();
    EXPECT_EQ(a.value[0]["value"], json(3.5));
    EXPECT_EQ(b.value[0]["value"], json(3.5));
    EXPECT_TRUE(call(state, "disconnect").ok);
}

// Every read of Peer.Slow takes the server 400 ms. A command sent after a row of them answers
// while they are still out: neither the slot nor the client is held across the network. The reads
// answer all the same, through the session they were sent on.
TEST(ClientCommands, AWriteOrADisconnectNeverWaitsForReadsThatAreOut) {
    struct Case {
        std::string command;
        json args;
        std::string read_after;  // what a read answers afterwards: a value, or the error text
    };
    const json count = tag("ns=1;s=Peer.Count", "Count", "Int32");
    // The expected read is compared as text: `dump()` of integer 11 is "11", while after a
    // disconnect the read's error text is compared instead.
    const std::vector<Case> cases = {
        {"write_tag", {{"tag", count}, {"value", value_record(11)}}, "11"},
        {"disconnect", json::object(), "Not connected"},
    };
    // Five reads at 400 ms each mean several are certainly still out when a command that does not
    // wait for them answers.
    constexpr int kReadsOut = 5;
    const json slow = json::array({tag("ns=1;s=Peer.Slow", "Slow", "Double")});
    PeerServer peer;
    ASSERT_NE(peer.port(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto state = AppState::create();
        ASSERT_TRUE(call(state, "connect", {{"config", client_config(peer.url())}}).ok);
        std::vector<quorvane::test::PendingCall> reads;
        for (int i = 0; i < kReadsOut; ++i) {
            auto read = start_call(state, "read_tags", {{"tags", slow}});
            ASSERT_TRUE(read);
            reads.push_back(std::move(*read));
        }
        // The command is started after all five reads and waited on first.
        auto answer = start_call(state, c.command, c.args);
        ASSERT_TRUE(answer);
        const auto answered = answer->wait();
        EXPECT_TRUE(answered.ok) << answered.error();
        // At least one read must still be unanswered when the command answers; zero would mean the
        // command waited for every read.
        int still_out = 0;
        for (const auto& read : reads) {
            still_out += read.ready() ? 0 : 1;
        }
        EXPECT_GT(still_out, 0) << "the " << c.command << " waited for every read";
        // Even after a disconnect, each outstanding read must answer with 3.5.
        for (auto& read : reads) {
            const auto values = read.wait();
            ASSERT_TRUE(values.ok) << values.error();
            EXPECT_EQ(values.value[0]["value"], json(3.5));
        }
        const auto after = call(state, "read_tags", {{"tags", json::array({count})}});
        // The case decides the check: for a write, a later read of Count yields 11; for a
        // disconnect, the slot is empty and the read fails.
        EXPECT_EQ(after.ok ? after.value[0]["value"].dump() : after.error(), c.read_after);
        (void)call(state, "disconnect");
    }
}

// A connect held at the relay is turned away while it waits; when it succeeds late, it closes its
// own session and answers with an error, and the slot stays as the newer command left it.
TEST(ClientCommands, AConnectTurnedAwayNeverTakesTheSlotAndClosesItsSession) {
    struct Case {
        std::string turned_away_by;
        std::size_t browsed_after;  // variables browsed afterwards; 0: "Not connected"
    };
    // A newer connect to the built-in server leaves its 16 variables browsable; a disconnect
    // leaves nothing to browse.
    const std::vector<Case> cases = {{"connect", 16}, {"disconnect", 0}};
    PeerServer peer;
    ASSERT_NE(peer.port(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.turned_away_by);
        auto state = AppState::create();
        // The built-in server gives the newer connect a target other than the relay.
        const auto started = call(state, "server_start", {{"port", 0}});
        ASSERT_TRUE(started.ok) << started.error();
        // The relay forwards to the peer but holds the late connect's TCP connection until
        // `open()` is called.
        quorvane::test::GateRelay relay(peer.port());
        ASSERT_NE(relay.port(), 0);
        const std::string held_url = "opc.tcp://127.0.0.1:" + std::to_string(relay.port());

        auto late = start_call(state, "connect", {{"config", client_config(held_url)}});
        ASSERT_TRUE(late);
        // This waits, polling every 5 ms for up to 30 s, until the relay has accepted the late
        // connect, so the newer command surely comes after it has started.
        ASSERT_TRUE(qv_test::eventually([&] { return relay.held() == 1; }, std::chrono::seconds(30),
                                        std::chrono::milliseconds(5)));
        const auto newer = c.turned_away_by == "connect"
                               ? call(state, "connect",
                                      {{"config", client_config(started.value.get<std::string>())}})
                               : call(state, "disconnect");
        ASSERT_TRUE(newer.ok) << newer.error();

        // Opening the gate lets the late connect finish against the peer; even so, it must answer
        // with "Connection failed: ".
        relay.open();
        const auto turned_away = late->wait();
        EXPECT_FALSE(turned_away.ok);
        EXPECT_EQ(turned_away.error().rfind("Connection failed: ", 0), 0u) << turned_away.error();
        // `relayed() == 1` shows the late connect did reach the peer, and `closed_after_relay() ==
        // 1` shows its connection was then closed by one of the two ends.
        EXPECT_EQ(relay.relayed(), 1);
        EXPECT_TRUE(qv_test::eventually([&] { return relay.closed_after_relay() == 1; },
                                        std::chrono::seconds(30), std::chrono::milliseconds(5)))
            << "the turned-away session stays open";

        // The slot must hold whatever the newer command left there, never the late client.
        const auto browsed = call(state, "browse_nodes");
        if (c.browsed_after == 0) {
            EXPECT_EQ(browsed.error(), "Not connected");
        } else {
            ASSERT_TRUE(browsed.ok) << browsed.error();
            EXPECT_EQ(browsed.value.size(), c.browsed_after) << "the slot holds the newer client";
        }
        (void)call(state, "disconnect");
        EXPECT_TRUE(call(state, "server_stop").ok);
    }
}

// A read that fails because the server is gone says so plainly and empties the slot, so that the
// page and the back end agree there is no session; the next read is "Not connected".
TEST(ClientCommands, AReadOfALostSessionSaysConnectionLostAndEmptiesTheSlot) {
    auto peer = std::make_unique<PeerServer>();
    ASSERT_NE(peer->port(), 0);
    auto state = AppState::create();
    ASSERT_TRUE(call(state, "connect", {{"config", client_config(peer->url())}}).ok);
    const json double_tag = json::array({tag("ns=1;s=Peer.Double", "Double", "Double")});
    ASSERT_TRUE(call(state, "read_tags", {{"tags", double_tag}}).ok);

    // Killing the peer's process makes the next read fail on a dead session.
    peer->process().kill();
    const auto lost = call(state, "read_tags", {{"tags", double_tag}});
    ASSERT_FALSE(lost.ok);
    // Only the start of the error is fixed: "Connection lost: " wrapping a read failure whose
    // status text begins with "Bad".
    EXPECT_EQ(lost.error().rfind("Connection lost: Read failed: Bad", 0), 0u) << lost.error();
    // The failed read emptied the slot, so the next read fails at once, and a disconnect with an
    // empty slot still succeeds.
    EXPECT_EQ(call(state, "read_tags", {{"tags", double_tag}}).error(), "Not connected");
    EXPECT_TRUE(call(state, "disconnect").ok);
}

}  // namespace
