// The router and argument decoding, and the commands that need no OPC UA peer.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "call.hpp"
#include "fixtures.hpp"
#include "quorvane/app_state.hpp"

namespace {

using nlohmann::json;
using quorvane::AppState;
using quorvane::test::call;
using quorvane::test::reactor_profile;
using quorvane::test::start_call;

// A freshly created state holds no client, a server that is not running and has no address space,
// an empty node store and an idle simulation with no values. The reset tests check for this same
// start state.
TEST(AppState, StartsEmpty) {
    auto state = AppState::create();
    EXPECT_FALSE(state->client->client.has_value());
    EXPECT_FALSE(state->server->server.is_running());
    EXPECT_EQ(state->server->server.address_space, nullptr);
    // The namespace index is already 2 before any start, the same number as the ns=2 node ids the
    // other tests use.
    EXPECT_EQ(state->server->server.namespace_index, 2);
    EXPECT_TRUE(state->store.nodes->map.empty());
    EXPECT_FALSE(state->store.is_server_running());
    EXPECT_FALSE(state->sim_running->is_set());
    EXPECT_TRUE(state->sim_values->values.empty());
}

// The router answers only exact, case-sensitive names. A trailing space, another case, a hyphen, a
// prefix, an extended name or a near-miss plural gives no pending call at all, not an error
// answer.
TEST(CommandRouter, DeclinesEveryOtherNameWithoutAnswering) {
    auto state = AppState::create();
    for (const char* name : {"Connect", "connect ", "", "sim", "server_start_", "abcdefghijklm",
                             "abcdefghijklmn", "abcdefghijklmnop", "server_read_node",
                             "server_write_nodes", "read_tag", "browse-nodes", "SIM_STOP"}) {
        EXPECT_FALSE(start_call(state, name, json::object()).has_value()) << name;
    }
    // The name is placed verbatim between "Command " and " not found", so the trailing space of
    // "connect " shows up as a double space.
    EXPECT_EQ(quorvane::command_not_found("connect "), "Command connect  not found");
}

// Every body runs on the state's own executor (the client's session lives there), not on
// whichever thread of the pool comes next: with that executor idle nothing answers, and the
// answers come once it runs.
TEST(CommandRouter, BodiesRunOnTheStateExecutor) {
    // An io_context that is never run keeps every body queued on it, so any answer that arrived
    // now would have come from another executor.
    auto state = AppState::create();
    boost::asio::io_context own;
    state->executor = own.get_executor();
    std::vector<quorvane::test::PendingCall> calls;
    // None of these three commands needs arguments or a peer, so each answer is known in advance:
    // an empty array, "Server not running" and null.
    for (const char* name : {"sim_read_values", "server_stop", "disconnect"}) {
        auto pending = start_call(state, name, json::object());
        ASSERT_TRUE(pending.has_value()) << name;
        calls.push_back(std::move(*pending));
    }
    // Nothing has run `own` yet, so each pending call must still be waiting.
    for (const auto& pending : calls) {
        EXPECT_FALSE(pending.ready()) << "answered before the state's executor ran";
    }
    // Until the bodies are done and the executor has no work left, with a bound.
    const std::size_t handlers = own.run_for(std::chrono::seconds(10));
    // At least one handler ran on `own`, which shows that the bodies were queued there. run_for
    // returns once its work runs out or the ten seconds pass.
    EXPECT_GT(handlers, 0u);
    // The calls keep the order in which they were started, so indexes 0 to 2 match the three names
    // above.
    EXPECT_EQ(calls[0].wait().value, json::array());
    EXPECT_EQ(calls[1].wait().error(), "Server not running");
    EXPECT_EQ(calls[2].wait().value, json(nullptr));
}

// One decoding case: the command, its arguments as JSON text (parsed in the loop below) and the
// exact error expected.
struct ArgCase {
    std::string command;
    std::string args;
    std::string error;
};

// Each command decodes its keys in declaration order and reports only the first one that fails. A
// bad later key therefore shows only once the earlier keys decode: write_tag with a valid tag but
// no value names `value`. Every message reads "invalid args `<key>` for command `<name>`:
// <reason>". Null arguments count as an object with the key missing. Key lookup is case-sensitive,
// so "Tags" does not count as tags. Unknown extra keys such as node_id are ignored.
TEST(CommandRouter, ArgumentErrorsInDeclarationOrder) {
    // A tag that decodes, so the write_tag cases get past `tag` and fail on `value`.
    const std::string tag = R"({"node_id":"ns=2;s=A","name":"A","data_type":"Double"})";
    const std::vector<ArgCase> cases = {
        {"connect", "{}",
         "invalid args `config` for command `connect`: command connect missing required key "
         "config"},
        {"connect", "null",
         "invalid args `config` for command `connect`: command connect missing required key "
         "config"},
        {"connect", R"({"config":{}})",
         "invalid args `config` for command `connect`: missing field `endpoint_url`"},
        {"connect", R"({"config":"opc.tcp://h:4840"})",
         "invalid args `config` for command `connect`: invalid type: string "
         "\"opc.tcp://h:4840\", expected struct OpcUaConfig"},
        {"connect", R"({"config":{"endpoint_url":"u","poll_interval_ms":-1}})",
         "invalid args `config` for command `connect`: invalid value: integer `-1`, expected an "
         "unsigned 64-bit integer"},
        {"read_tags", R"({"tags":{}})",
         "invalid args `tags` for command `read_tags`: invalid type: map, expected a sequence"},
        {"read_tags", R"({"tags":[{"node_id":"a","name":"b"}]})",
         "invalid args `tags` for command `read_tags`: missing field `data_type`"},
        {"read_tags", R"({"Tags":[]})",
         "invalid args `tags` for command `read_tags`: command read_tags missing required key "
         "tags"},
        {"write_tag", "{}",
         "invalid args `tag` for command `write_tag`: command write_tag missing required key tag"},
        {"write_tag", R"({"tag":"ns=2;s=A","value":5})",
         "invalid args `tag` for command `write_tag`: invalid type: string \"ns=2;s=A\", expected "
         "struct OpcUaNode"},
        {"write_tag", R"({"tag":)" + tag + "}",
         "invalid args `value` for command `write_tag`: command write_tag missing required key "
         "value"},
        {"write_tag", R"({"tag":)" + tag + R"(,"value":{"node_id":"a","name":"b","value":1}})",
         "invalid args `value` for command `write_tag`: missing field `timestamp`"},
        {"server_start", "{}",
         "invalid args `port` for command `server_start`: command server_start missing required "
         "key port"},
        {"server_start", R"({"port":70000})",
         "invalid args `port` for command `server_start`: invalid value: integer `70000`, "
         "expected an unsigned 16-bit integer"},
        {"server_start", R"({"port":-1})",
         "invalid args `port` for command `server_start`: invalid value: integer `-1`, expected "
         "an unsigned 16-bit integer"},
        {"server_start", R"({"port":4840.5})",
         "invalid args `port` for command `server_start`: invalid type: floating point "
         "`4840.5`, expected an unsigned 16-bit integer"},
        {"server_start", R"({"port":"4840"})",
         "invalid args `port` for command `server_start`: invalid type: string \"4840\", "
         "expected an unsigned 16-bit integer"},
        {"server_start", R"({"port":null})",
         "invalid args `port` for command `server_start`: invalid type: null, expected an "
         "unsigned 16-bit integer"},
        {"server_write_node", R"({"value":1})",
         "invalid args `nodeId` for command `server_write_node`: command server_write_node "
         "missing required key nodeId"},
        {"server_write_node", R"({"nodeId":5,"value":1})",
         "invalid args `nodeId` for command `server_write_node`: invalid type: integer `5`, "
         "expected a string"},
        {"server_write_node", R"({"node_id":"ns=2;s=A","nodeId":"ns=2;s=A"})",
         "invalid args `value` for command `server_write_node`: command server_write_node "
         "missing required key value"},
        {"sim_start", R"({"intervalMs":1000})",
         "invalid args `profile` for command `sim_start`: command sim_start missing required key "
         "profile"},
        {"sim_start", R"({"profile":"reactor","intervalMs":0})",
         "invalid args `profile` for command `sim_start`: invalid type: string \"reactor\", "
         "expected struct SimDeviceProfile"},
        {"sim_start", R"({"profile":{"id":"r","name":"n","description":"d"}})",
         "invalid args `profile` for command `sim_start`: missing field `registers`"},
        {"sim_start", R"({"profile":)" + reactor_profile().dump() + "}",
         "invalid args `intervalMs` for command `sim_start`: command sim_start missing required "
         "key intervalMs"},
        {"sim_start", R"({"profile":)" + reactor_profile().dump() + R"(,"intervalMs":0})",
         "invalid args `intervalMs` for command `sim_start`: invalid value: integer `0`, "
         "expected an interval of at least 1 ms"},
        {"sim_start", R"({"profile":)" + reactor_profile().dump() + R"(,"intervalMs":1000.5})",
         "invalid args `intervalMs` for command `sim_start`: invalid type: floating point "
         "`1000.5`, expected an unsigned 64-bit integer"},
        {"sim_start", R"({"profile":)" + reactor_profile().dump() + R"(,"intervalMs":"1000"})",
         "invalid args `intervalMs` for command `sim_start`: invalid type: string \"1000\", "
         "expected an unsigned 64-bit integer"},
        {"sim_start", R"({"profile":)" + reactor_profile().dump() + R"(,"intervalMs":-5})",
         "invalid args `intervalMs` for command `sim_start`: invalid value: integer `-5`, "
         "expected an unsigned 64-bit integer"},
    };
    // A single state serves all the cases, so the checks after the loop show that none of them
    // left anything behind.
    auto state = AppState::create();
    for (const auto& c : cases) {
        const auto answer = call(state, c.command, json::parse(c.args));
        EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
        EXPECT_EQ(answer.error(), c.error) << c.command << " " << c.args;
    }
    // None of them reached a body: nothing started, nothing stored.
    EXPECT_FALSE(state->sim_running->is_set());
    EXPECT_FALSE(state->store.is_server_running());
    EXPECT_TRUE(state->store.nodes->map.empty());
}

// The argument-free commands give the same answer whatever they are sent: an empty object, null,
// an array, a string, or a key with a mistyped value such as port "x", which would fail
// server_start.
TEST(CommandRouter, CommandsWithoutArgumentsIgnoreWhatTheyAreSent) {
    auto state = AppState::create();
    for (const json& args : {json::object(), json(nullptr), json::parse(R"({"port":"x"})"),
                             json::array({1, 2}), json("text")}) {
        EXPECT_EQ(call(state, "disconnect", args).value, json(nullptr));
        EXPECT_EQ(call(state, "browse_nodes", args).error(), "Not connected");
        EXPECT_EQ(call(state, "server_stop", args).error(), "Server not running");
        EXPECT_EQ(call(state, "server_read_nodes", args).value, json::array());
        EXPECT_EQ(call(state, "sim_stop", args).value, json(nullptr));
        EXPECT_EQ(call(state, "sim_read_values", args).value, json::array());
    }
}

// With no client in the slot, the client commands whose arguments decode answer plain "Not
// connected", without the "invalid args" prefix of a decoding error.
TEST(ClientCommands, EmptySlotAnswersNotConnectedWithoutPrefix) {
    auto state = AppState::create();
    const json tag = json::parse(R"({"node_id":"ns=2;s=A","name":"A","data_type":"Double"})");
    const json value = json::parse(R"({"node_id":"ns=2;s=A","name":"A","value":1,"timestamp":0})");
    // Even an empty tag list is refused, so the connection check comes before any tag is looked
    // at.
    EXPECT_EQ(call(state, "read_tags", {{"tags", json::array()}}).error(), "Not connected");
    EXPECT_EQ(call(state, "read_tags", {{"tags", json::array({tag})}}).error(), "Not connected");
    EXPECT_EQ(call(state, "write_tag", {{"tag", tag}, {"value", value}}).error(), "Not connected");
    // disconnect on an empty slot succeeds with null, and a second one succeeds as well.
    auto disconnect = call(state, "disconnect");
    EXPECT_TRUE(disconnect.ok);
    EXPECT_EQ(disconnect.value, json(nullptr));
    EXPECT_TRUE(call(state, "disconnect").ok);
    EXPECT_EQ(call(state, "browse_nodes").error(), "Not connected");
}

// Before any start, stop is refused and reads give an empty array rather than an error.
TEST(ServerCommands, BeforeAnyStart) {
    auto state = AppState::create();
    EXPECT_EQ(call(state, "server_stop").error(), "Server not running");
    EXPECT_FALSE(state->store.is_server_running());
    EXPECT_EQ(call(state, "server_read_nodes").value, json::array());
    // The value is not a bool, yet the answer concerns the server, so the server check comes
    // before any conversion of the value, and nothing is stored.
    EXPECT_EQ(call(state, "server_write_node",
                   {{"nodeId", "ns=2;s=Boiler.SafetyValve"}, {"value", "not even a bool"}})
                  .error(),
              "Server not initialized");
    EXPECT_TRUE(state->store.nodes->map.empty());
}

// Stopping an idle simulation succeeds and leaves the flag clear, and reading values then gives an
// empty array.
TEST(SimCommands, StopAndReadWhenIdle) {
    auto state = AppState::create();
    EXPECT_TRUE(call(state, "sim_stop").ok);
    EXPECT_FALSE(state->sim_running->is_set());
    EXPECT_EQ(call(state, "sim_read_values").value, json::array());
}

}  // namespace
