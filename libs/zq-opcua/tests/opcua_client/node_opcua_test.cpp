// The connector against an independent server (node-opcua): connect with either identity,
// browse, read, write, and the failures a real network brings.

#include "zq_opcua/client.hpp"
#include "zq_opcua/opcua_client.hpp"

#include "connector_test_support.hpp"
#include "printers.hpp"
#include "qv_test/node_process.hpp"
#include "qv_test/sockets.hpp"
#include "qv_test/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qv_test::run_task;
using qv_test::unused_port;
using testing::AnyOf;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using zq_opcua::client::OpcUaClient;
using zq_opcua::opcua_client::Json;
using zq_opcua::opcua_client::OpcUaConfig;
using zq_opcua::opcua_client::OpcUaNode;
using zq_opcua::opcua_client::OpcUaProtocolClient;
using zq_opcua::opcua_client::OpcUaValue;
using zq_test::lines_with_prefix;
using zq_test::Ticker;

// The two texts a failed connect can return. Tests that reach an endpoint that cannot serve them
// accept either one, because the way the failure shows up depends on how the network answers.
const std::string kRefusedText = "Connection failed \xE2\x80\x94 session reported not connected";
const std::string kTimeoutText =
    "Connection timeout after 5s \xE2\x80\x94 ensure server is running on the specified endpoint";

// Sets only the endpoint and the optional credentials; every other field keeps its OpcUaConfig
// default. Tests that need security settings change them on the returned copy.
OpcUaConfig config_for(const std::string& url, std::optional<std::string> username = {},
                       std::optional<std::string> password = {}) {
    OpcUaConfig config;
    config.endpoint_url = url;
    config.username = std::move(username);
    config.password = std::move(password);
    return config;
}

// The display name is "tag " plus the id. For example, tag("ns=1;i=1001") gives the name "tag
// ns=1;i=1001" and the type "Double". Read tests compare result names with these, which shows that
// names come from the tag and not from the server.
OpcUaNode tag(std::string node_id, std::string data_type = "Double") {
    return OpcUaNode{node_id, "tag " + node_id, std::move(data_type)};
}

// Node id and name are "ignored" and the timestamp is 0 because write_tag takes its target from
// the tag. Only the value field of this struct matters to a write.
OpcUaValue value_of(Json value) {
    return OpcUaValue{"ignored", "ignored", std::move(value), 0};
}

// The connector's node-opcua test server (tests/interop/connector/test_server.js) in `mode`
// ("full", "empty" or "users-only") on a free port.
class ConnectorServer : public qv_test::NodeServer {
  public:
    // Port "0" lets the script pick a free port; the mode chooses which address space or user
    // rules the server offers.
    explicit ConnectorServer(const std::string& mode)
        : NodeServer("connector/test_server.js", {"0", mode}) {}

    // Tests compare the logged "Connecting to" line and the stored config's endpoint against this
    // exact string, so it must match what config_for receives.
    std::string url() const { return NodeServer::url("", "localhost"); }

    // The number of sessions the server has open, or -1 when it does not answer.
    int session_count() {
        // The newline ends the command; the server's reply arrives as a line on its output.
        process().send("sessions\n");
        // Waits up to 10 s; std::stoi parses the text after the prefix, so "SESSIONS 2" gives 2.
        auto count = process().line_starting("SESSIONS ", 10s);
        return count ? std::stoi(*count) : -1;
    }

    // Ends the server at once, as a crash would: its connections drop without a goodbye.
    void kill() { process().kill(); }
};

// Each test builds its own server and client; the fixture only holds the pool and helpers that run
// connector coroutines on it.
class NodeOpcUaTest : public testing::Test {
  protected:
    // One thread only: a connector that blocked its thread while waiting on the network would
    // starve the session's own event loop and fail these tests.
    runtime::ThreadPool pool{1};

    // Uses EXPECT, not ASSERT, so a server that failed to start records a failure while the test
    // goes on. An empty error text means the server is up.
    static ConnectorServer& require(ConnectorServer& server) {
        EXPECT_EQ(server.error(), "");
        return server;
    }

    // Runs the connect coroutine on the one-thread pool and blocks the test thread until it
    // finishes.
    runtime::Result<void, std::string> connect(OpcUaProtocolClient& client, OpcUaConfig config) {
        return run_task(pool, client.connect(std::move(config)));
    }

    // If the connect fails, the failure is recorded but the client is still returned without a
    // session, so later calls answer "Not connected" instead of crashing the test.
    OpcUaProtocolClient connected(const std::string& url) {
        auto client = OpcUaProtocolClient::create();
        auto done = connect(client, config_for(url));
        EXPECT_TRUE(done.ok()) << done.error();
        return client;
    }

    // A failed read yields an empty vector, so callers that check the size fail with an assertion
    // instead of touching an error result.
    std::vector<OpcUaValue> read(const OpcUaProtocolClient& client,
                                 const std::vector<OpcUaNode>& tags) {
        auto values = run_task(pool, client.read_tags(tags));
        EXPECT_TRUE(values.ok()) << values.error();
        return values.ok() ? std::move(values).value() : std::vector<OpcUaValue>{};
    }

    // "read failed" never equals an expected number or value text, so a failed read shows up as a
    // mismatch in the caller's comparison.
    Json read_one(const OpcUaProtocolClient& client, const std::string& node_id) {
        auto values = read(client, {tag(node_id)});
        return values.empty() ? Json("read failed") : values[0].value;
    }
};

TEST_F(NodeOpcUaTest, ConnectsAnonymouslyAndReportsEachStep) {
    ConnectorServer server("full");
    require(server);
    auto client = OpcUaProtocolClient::create();
    auto config = config_for(server.url());
    // The security fields are still stored; the config check below requires the stored copy to
    // equal this one field for field.
    config.security_policy = "Basic256Sha256";  // changes nothing: the session uses None
    config.security_mode = "SignAndEncrypt";

    // The connector reports each connect step on stderr with the "[OPCUA-CLIENT] " prefix;
    // capturing it lets the test check the exact sequence.
    testing::internal::CaptureStderr();
    auto done = connect(client, config);
    auto log = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(client.has_session());
    ASSERT_TRUE(client.config().has_value());
    EXPECT_EQ(*client.config(), config);
    EXPECT_EQ(lines_with_prefix(log, "[OPCUA-CLIENT] "),
              (std::vector<std::string>{
                  "Connecting to " + server.url(),
                  "Client created, building session...",
                  "Session built, spawning event loop...",
                  "Event loop spawned, waiting for connection (5s timeout)...",
                  "Connected successfully!",
              }));
}

// The identity is a user name only when a non-empty user name and a password are given; the
// server here refuses anonymous sessions.
TEST_F(NodeOpcUaTest, UsesUserNameIdentityOnlyWithAUserNameAndAPassword) {
    // In "users-only" mode the server refuses anonymous sessions, so only the one valid user name
    // and password pair connects.
    ConnectorServer server("users-only");
    require(server);
    struct Case {
        std::optional<std::string> username;
        std::optional<std::string> password;
        bool connects;
    };
    const Case cases[] = {
        {"user1", "pass1", true},
        {"user1", std::nullopt, false},       // anonymous
        {std::nullopt, "pass1", false},       // anonymous
        {std::nullopt, std::nullopt, false},  // anonymous
        {"user1", "wrong-secret-7", false},   // refused user name
        {"", "", false},                      // an empty user name means anonymous
        {"", "pass1", false},                 // anonymous
    };
    for (const auto& c : cases) {
        // The trace shows only whether a password was given, never its text, so a failure message
        // cannot echo it.
        SCOPED_TRACE(c.username.value_or("(none)") + " / " + (c.password ? "password" : "none"));
        auto client = OpcUaProtocolClient::create();
        testing::internal::CaptureStderr();
        // The time is measured around the connect alone so that a refusal can be bounded below.
        auto started = std::chrono::steady_clock::now();
        auto done = connect(client, config_for(server.url(), c.username, c.password));
        auto elapsed = std::chrono::steady_clock::now() - started;
        auto log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(done.ok(), c.connects) << (done.ok() ? "connected" : done.error());
        EXPECT_EQ(client.has_session(), c.connects);
        if (!done.ok()) {
            // A refused identity can show up either as a session that reports not connected or as
            // the 5 s wait running out.
            EXPECT_THAT(done.error(), AnyOf(kRefusedText, kTimeoutText));
            // The bound is the 5 s connect wait plus 2 s of margin, so a failure that waited past
            // the timeout is caught.
            EXPECT_LT(elapsed, 7s);
            // A failed connect must not keep the config it was given.
            EXPECT_FALSE(client.config().has_value());
        }
        // An empty password is skipped because an empty substring is found in any log.
        if (c.password && !c.password->empty()) {
            EXPECT_THAT(log, Not(HasSubstr(*c.password)));
        }
    }
}

TEST_F(NodeOpcUaTest, BrowseListsTheVariablesDirectlyBelowObjects) {
    ConnectorServer server("full");
    require(server);
    auto client = connected(server.url());

    // Browsing runs on the pool like every other connector call and returns only after the server
    // has answered.
    auto nodes = run_task(pool, client.browse_nodes());

    ASSERT_TRUE(nodes.ok()) << nodes.error();
    // In the server's order; HasComponent and HasProperty references count like Organizes.
    // Plant.Inner (in a folder) and Device.Speed (in an object) are not listed.
    EXPECT_EQ(*nodes, (std::vector<OpcUaNode>{
                          {"ns=1;s=Demo.Component", "Component", "Double"},
                          {"ns=1;s=Demo.Property", "Property", "String"},
                          {"ns=1;s=Demo.Double", "Double", "Double"},
                          {"ns=1;s=Demo.Int32", "Int32", "Int32"},
                          {"ns=1;s=Demo.Boolean", "Boolean", "Boolean"},
                          {"ns=1;s=Demo.String", "String", "String"},
                          {"ns=1;s=Demo.Int16", "Int16", "Int16"},
                          {"ns=1;s=Demo.UInt16", "UInt16", "UInt16"},
                          {"ns=1;s=Demo.UInt32", "UInt32", "UInt32"},
                          {"ns=1;s=Demo.Int64", "Int64", "Int64"},
                          {"ns=1;s=Demo.UInt64", "UInt64", "UInt64"},
                          {"ns=1;s=Demo.Float", "Float", "Float"},
                          {"ns=1;s=Demo.Byte", "Byte", "Byte"},
                          {"ns=1;s=Demo.ReadOnly", "ReadOnly", "Double"},
                          {"ns=1;s=Demo.DateTime", "DateTime", "DateTime"},
                          {"ns=1;s=Demo.Array", "Array", "Int32"},
                          {"ns=1;s=Demo.Number", "Number", "Unknown"},  // i=26
                          {"ns=1;s=Demo.Uncertain", "Uncertain", "Double"},
                          {"ns=1;s=Demo.HiddenType", "HiddenType", "Unknown"},  // read refused
                          {"ns=1;i=1001", "Numeric", "Double"},
                          {"ns=1;s=Demo.Unnamed", "", "Int32"},  // null browse name
                      }));
}

TEST_F(NodeOpcUaTest, BrowseOfObjectsWithoutVariablesIsEmpty) {
    // In "empty" mode the Objects folder has no variables, so the browse succeeds with an empty
    // list rather than failing.
    ConnectorServer server("empty");
    require(server);
    auto client = connected(server.url());

    auto nodes = run_task(pool, client.browse_nodes());

    ASSERT_TRUE(nodes.ok()) << nodes.error();
    EXPECT_TRUE(nodes->empty());
}

TEST_F(NodeOpcUaTest, ReadPairsResultsWithParsableTagsByPosition) {
    ConnectorServer server("full");
    require(server);
    auto client = connected(server.url());
    // Tags "i=2258" and "garbage" cannot be parsed, since a node id needs "ns=". They get no entry
    // in the request, yet they still get a result at their own position.
    const std::vector<OpcUaNode> tags = {
        tag("ns=1;s=Demo.Double"),    tag("i=2258"),  // unparsable: no request entry
        tag("ns=1;s=Demo.Int32"),     tag("garbage"),
        tag("ns=1;s=Demo.Boolean"),   tag("ns=1;s=Demo.String"),
        tag("ns=1;s=Demo.Int64"),     tag("ns=1;s=Demo.UInt64"),
        tag("ns=1;s=Demo.Float"),     tag("ns=1;s=Demo.Byte"),
        tag("ns=1;s=Demo.DateTime"),  tag("ns=1;s=Demo.Array"),
        tag("ns=1;s=Demo.NoSuchVar"),  // Bad result without a value
        tag("ns=1;i=1001"),           tag("ns=1;s=Demo.Double"),
    };
    // Taken before the read so the single timestamp can be bounded on both sides.
    auto before = zq_opcua::opcua_client::now_ms();

    auto values = read(client, tags);

    auto after = zq_opcua::opcua_client::now_ms();
    // One result per tag, in the tags' order, including the unparsable ones.
    ASSERT_EQ(values.size(), tags.size());
    // Int64 and UInt64 come back as decimal text ("8", "9"). The Float 0.1 comes back widened to
    // 0.10000000149011612, and the Byte as unsigned 200. Unparsable tags, the DateTime, the Array
    // and the unknown node read as null.
    const Json expected[] = {
        3.5,  nullptr, -42,     nullptr, true, "hello", "8", "9", 0.10000000149011612,
        200u, nullptr, nullptr, nullptr, 10.5, 3.5};
    for (std::size_t i = 0; i < tags.size(); ++i) {
        SCOPED_TRACE(tags[i].node_id);
        EXPECT_EQ(values[i].node_id, tags[i].node_id);
        EXPECT_EQ(values[i].name, tags[i].name);
        EXPECT_EQ(values[i].value, expected[i]);
        // Every value in one read carries the same timestamp as the first.
        EXPECT_EQ(values[i].timestamp, values[0].timestamp);
    }
    // -42 must be a signed JSON integer, not an unsigned or a floating-point number.
    EXPECT_TRUE(values[2].value.is_number_integer() && !values[2].value.is_number_unsigned());
    // The timestamp lies between the clock readings taken just before and just after the read.
    EXPECT_GE(values[0].timestamp, before);
    EXPECT_LE(values[0].timestamp, after);
}

// The test server answers reads of Plant.Slow this long after they arrive.
constexpr uint64_t kSlowReadDelayMs = 500;

// A value's timestamp is when it was asked for, not when the answer came.
TEST_F(NodeOpcUaTest, ReadTimestampIsTakenBeforeTheRequest) {
    ConnectorServer server("full");
    require(server);
    auto client = connected(server.url());
    auto before = zq_opcua::opcua_client::now_ms();

    auto values = read(client, {tag("ns=1;s=Plant.Slow")});

    auto after = zq_opcua::opcua_client::now_ms();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].value, Json(4.0));
    EXPECT_GE(values[0].timestamp, before);
    // If the request went out at time t, the answer came no earlier than t+500, so after ≥ t+500.
    // A timestamp taken from the answer would break this bound.
    EXPECT_LE(values[0].timestamp + kSlowReadDelayMs, after);
}

TEST_F(NodeOpcUaTest, ReadWithoutParsableTagsAnswersNullsAndEmptyListsEmpty) {
    ConnectorServer server("full");
    require(server);
    auto client = connected(server.url());

    // An empty tag list answers an empty list, not an error.
    EXPECT_TRUE(read(client, {}).empty());
    // "ns=1;item" lacks a usable identifier, so neither tag reaches the server and both come back
    // null.
    auto values = read(client, {tag("i=2258"), tag("ns=1;item")});
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].value, nullptr);
    EXPECT_EQ(values[1].value, nullptr);
    // Even with no request sent, both null results share one timestamp.
    EXPECT_EQ(values[0].timestamp, values[1].timestamp);
}

TEST_F(NodeOpcUaTest, WritesConvertTheValueByTheTagsDataType) {
    ConnectorServer server("full");
    require(server);
    auto client = connected(server.url());
    struct Case {
        const char* node_id;
        const char* data_type;
        Json written;
        Json read_back;
    };
    // Int64 and UInt64 read back as decimal text. The integer 7 written to a Double reads back as
    // 7.0, and the Float 0.1 is rounded to single precision. Values past 2^53 are given as text so
    // they stay exact.
    const Case cases[] = {
        {"ns=1;s=Demo.Double", "Double", 7.25, 7.25},
        {"ns=1;s=Demo.Double", "Double", 7, 7.0},
        {"ns=1;s=Demo.Int32", "Int32", -2147483648, -2147483648},
        {"ns=1;s=Demo.Int16", "Int16", 32767, 32767},
        {"ns=1;s=Demo.UInt16", "UInt16", 65535, 65535u},
        {"ns=1;s=Demo.UInt32", "UInt32", 4000000000u, 4000000000u},
        {"ns=1;s=Demo.Int64", "Int64", -5, "-5"},
        {"ns=1;s=Demo.UInt64", "UInt64", 18446744073709551615u, "18446744073709551615"},
        // As decimal text, exactly: beyond 2^53 and at the edges.
        {"ns=1;s=Demo.Int64", "Int64", "9007199254740993", "9007199254740993"},
        {"ns=1;s=Demo.Int64", "Int64", "-9223372036854775808", "-9223372036854775808"},
        {"ns=1;s=Demo.Int64", "Int64", "9223372036854775807", "9223372036854775807"},
        {"ns=1;s=Demo.UInt64", "UInt64", "18446744073709551615", "18446744073709551615"},
        {"ns=1;s=Demo.UInt64", "UInt64", "9007199254740993", "9007199254740993"},
        {"ns=1;s=Demo.Float", "Float", 0.1, 0.10000000149011612},
        {"ns=1;s=Demo.Boolean", "Boolean", false, false},
        {"ns=1;s=Demo.String", "String", "h\xC3\xA9llo \xE2\x80\x94", "h\xC3\xA9llo \xE2\x80\x94"},
        {"ns=1;i=1001", "Unknown", 4, 4.0},             // other names write Doubles
        {"ns=1;s=Demo.Uncertain", "Double", 1.5, 1.5},  // an Uncertain result is a success
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.node_id) + " <- " + c.written.dump());
        // The tag's data type, not the JSON value's own type, chooses the conversion before the
        // write.
        auto written =
            run_task(pool, client.write_tag(tag(c.node_id, c.data_type), value_of(c.written)));
        ASSERT_TRUE(written.ok()) << written.error();
        // Reading back through the same session confirms the server stored the converted value.
        EXPECT_EQ(read_one(client, c.node_id), c.read_back);
    }
}

TEST_F(NodeOpcUaTest, WriteFailuresNameTheirCause) {
    ConnectorServer server("full");
    require(server);
    auto client = connected(server.url());
    struct Case {
        OpcUaNode tag;
        Json value;
        const char* error;
    };
    // The first three errors come from the server's status code; the rest fail inside the
    // connector before any request is sent.
    const Case cases[] = {
        // A Byte tag writes a Double, which the server refuses for its Byte variable.
        {tag("ns=1;s=Demo.Byte", "Byte"), 1, "Write rejected: BadTypeMismatch"},
        {tag("ns=1;s=Demo.ReadOnly", "Double"), 2.0, "Write rejected: BadNotWritable"},
        {tag("ns=1;s=Demo.NoSuchVar", "Double"), 2.0, "Write rejected: BadNodeIdUnknown"},
        {tag("i=2258", "Double"), 2.0, "Invalid node ID: missing ns="},
        {tag("ns=1;i=x", "Double"), 2.0, "Invalid node ID: invalid digit found in string"},
        {tag("ns=1;s=Demo.Double", "Double"), "2.0", "Value conversion failed: expected number"},
        {tag("ns=1;s=Demo.Int32", "Int32"), 5.0, "Value conversion failed: expected integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag.node_id);
        auto written = run_task(pool, client.write_tag(c.tag, value_of(c.value)));
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error(), c.error);
    }
    // The refused write left the read-only variable at its initial 1.25.
    EXPECT_EQ(read_one(client, "ns=1;s=Demo.ReadOnly"), 1.25);
    // The session is still usable after every failure.
    EXPECT_EQ(read_one(client, "ns=1;s=Demo.Double"), 3.5);
}

TEST_F(NodeOpcUaTest, AValueBeyondTheTypeIsRefusedAndThePeerKeepsItsValue) {
    ConnectorServer server("full");
    require(server);
    auto client = connected(server.url());
    struct Case {
        const char* node_id;
        const char* data_type;
        Json written;
        const char* error;
    };
    // Each limit is checked before sending, and the error text names the type and its range. A
    // negative text for UInt64 fails as "expected unsigned integer" rather than with the range
    // message.
    const Case cases[] = {
        {"ns=1;s=Demo.Int16", "Int16", 40000,
         "Value conversion failed: value out of range for Int16 (-32768 to 32767)"},
        {"ns=1;s=Demo.UInt16", "UInt16", 65536,
         "Value conversion failed: value out of range for UInt16 (0 to 65535)"},
        {"ns=1;s=Demo.Int32", "Int32", 2147483648u,
         "Value conversion failed: value out of range for Int32 (-2147483648 to 2147483647)"},
        {"ns=1;s=Demo.UInt32", "UInt32", 4294967296u,
         "Value conversion failed: value out of range for UInt32 (0 to 4294967295)"},
        {"ns=1;s=Demo.Int64", "Int64", "9223372036854775808",
         "Value conversion failed: value out of range for Int64 (-9223372036854775808 to "
         "9223372036854775807)"},
        {"ns=1;s=Demo.Int64", "Int64", "-9223372036854775809",
         "Value conversion failed: value out of range for Int64 (-9223372036854775808 to "
         "9223372036854775807)"},
        {"ns=1;s=Demo.UInt64", "UInt64", "18446744073709551616",
         "Value conversion failed: value out of range for UInt64 (0 to 18446744073709551615)"},
        {"ns=1;s=Demo.UInt64", "UInt64", "-1",
         "Value conversion failed: expected unsigned integer"},
        {"ns=1;s=Demo.Float", "Float", 1e39,
         "Value conversion failed: value out of range for Float (-3.4028235e+38 to "
         "3.4028235e+38)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.node_id) + " <- " + c.written.dump());
        // Read first so the test can show that a refused conversion sent nothing that changed the
        // server.
        const Json before = read_one(client, c.node_id);
        auto written =
            run_task(pool, client.write_tag(tag(c.node_id, c.data_type), value_of(c.written)));
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error(), c.error);
        // The variable still holds what it held before the write attempt.
        EXPECT_EQ(read_one(client, c.node_id), before);
    }
}

TEST_F(NodeOpcUaTest, WriteTargetsTheTagNotTheValuesNodeId) {
    ConnectorServer server("full");
    require(server);
    auto client = connected(server.url());
    // The value names Demo.Double and carries timestamp 123; both must be ignored by the write.
    OpcUaValue value{"ns=1;s=Demo.Double", "Double", 9.5, 123};

    auto written = run_task(pool, client.write_tag(tag("ns=1;i=1001"), value));

    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(read_one(client, "ns=1;i=1001"), 9.5);
    // Demo.Double keeps its initial 3.5, so nothing was written to the node the value named.
    EXPECT_EQ(read_one(client, "ns=1;s=Demo.Double"), 3.5);
}

TEST_F(NodeOpcUaTest, ConnectWhereNothingListensFailsWithinFiveSecondsWithoutBlocking) {
    // A port on which nothing listens, so the connect fails against a live local stack.
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(unused_port());
    auto client = OpcUaProtocolClient::create();
    // The ticker keeps running on the same single-thread pool; its tick count shows whether the
    // connect let the thread go while it waited.
    Ticker ticker(pool);

    testing::internal::CaptureStderr();
    auto started = std::chrono::steady_clock::now();
    auto done = connect(client, config_for(url));
    auto elapsed = std::chrono::steady_clock::now() - started;
    auto log = testing::internal::GetCapturedStderr();

    ASSERT_FALSE(done.ok());
    EXPECT_THAT(done.error(), AnyOf(kRefusedText, kTimeoutText));
    // The bound is the 5 s timeout plus one second of margin.
    EXPECT_LT(elapsed, 6s);
    EXPECT_FALSE(client.has_session());
    EXPECT_FALSE(client.config().has_value());
    auto lines = lines_with_prefix(log, "[OPCUA-CLIENT] ");
    // Five lines: the same four steps as a successful connect, then a line that depends on how it
    // failed.
    ASSERT_EQ(lines.size(), 5u) << log;
    EXPECT_EQ(lines[0], "Connecting to " + url);
    EXPECT_EQ(lines[1], "Client created, building session...");
    EXPECT_EQ(lines[2], "Session built, spawning event loop...");
    EXPECT_EQ(lines[3], "Event loop spawned, waiting for connection (5s timeout)...");
    // A timeout logs a fixed line; a refusal logs the failed connect call's "returned false"
    // report.
    if (done.error() == kTimeoutText) {
        EXPECT_EQ(lines[4], "Connection timeout after 5s");
    } else {
        EXPECT_THAT(lines[4], HasSubstr("returned false"));
    }
    // The one pool thread kept running other tasks while the connect waited. A refusal comes at
    // once, and the connect's own work may hold the thread for much of a short wait on a busy
    // machine; a thread held through a wait of a second or more ticks once at most.
    if (elapsed >= 1s) {
        // Two ticks over a wait of a second or more show that the thread was not held for the
        // whole wait.
        EXPECT_GE(ticker.ticks(), 2)
            << "the connect took " << std::chrono::duration<double>(elapsed).count() << " s";
    }
}

// A server that accepts the connection and never answers: the five-second wait ends the
// connect, and the session given up on drops its connection afterwards instead of lingering.
TEST_F(NodeOpcUaTest, ConnectToASilentServerTimesOutAfterFiveSeconds) {
    // Port 0 gets a port from the system. The acceptor never accepts during the connect, so the
    // TCP handshake completes through the backlog while no OPC UA reply ever comes.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    auto client = OpcUaProtocolClient::create();
    Ticker ticker(pool);

    testing::internal::CaptureStderr();
    auto started = std::chrono::steady_clock::now();
    auto done = connect(client, config_for(url));
    auto elapsed = std::chrono::steady_clock::now() - started;
    auto log = testing::internal::GetCapturedStderr();

    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), kTimeoutText);
    // Not sooner than the full 5 s wait and not much after it.
    EXPECT_GE(elapsed, 5s);
    EXPECT_LT(elapsed, 6s);
    EXPECT_FALSE(client.has_session());
    auto lines = lines_with_prefix(log, "[OPCUA-CLIENT] ");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Connection timeout after 5s");
    EXPECT_GE(ticker.ticks(), 50);  // 5 s at 50 ms, with room for a slow machine

    // The connection is in the backlog; the stack closes it once it gives up on its own.
    boost::asio::ip::tcp::socket socket(io);
    // Accepting only now takes the connection the client opened earlier out of the backlog.
    silent.accept(socket);
    // Non-blocking, so read_some returns would_block while the peer keeps the connection open
    // instead of stalling the check.
    socket.non_blocking(true);
    const bool closed = qv_test::eventually(
        [&] {
            char buffer[256];
            boost::system::error_code error;
            socket.read_some(boost::asio::buffer(buffer), error);
            // Any error other than would_block, such as end of file or a reset, means the client
            // side closed the connection.
            return error && error != boost::asio::error::would_block;
        },
        20s, 50ms);
    EXPECT_TRUE(closed) << "the abandoned session kept its connection open";
}

TEST_F(NodeOpcUaTest, ConnectRefusesAnUnusableUrlWithoutWaiting) {
    auto client = OpcUaProtocolClient::create();
    testing::internal::CaptureStderr();
    // An "http" scheme makes the session build fail at once, before any network traffic.
    auto done = connect(client, config_for("http://localhost:4840"));
    auto log = testing::internal::GetCapturedStderr();

    ASSERT_FALSE(done.ok());
    EXPECT_THAT(done.error(), StartsWith("Failed to create session: "));
    auto lines = lines_with_prefix(log, "[OPCUA-CLIENT] ");
    // Three lines: connecting, client created, and the failed build; no event loop or wait step
    // follows.
    ASSERT_EQ(lines.size(), 3u) << log;
    // The log carries the same reason as the error after its own prefix. For example, "Failed to
    // create session: X" is logged as "Failed to build session: X".
    EXPECT_EQ(lines[2], "Failed to build session: " +
                            done.error().substr(std::string("Failed to create session: ").size()));
}

// The certificate folder cannot be made: its name is taken by a file in the temporary folder.
TEST_F(NodeOpcUaTest, ConnectReportsAClientThatCannotBeBuilt) {
    // The previous TMPDIR is kept, along with whether it was set at all, so it can be restored
    // exactly.
    const char* saved = std::getenv("TMPDIR");
    const std::string kept = saved ? saved : "";
    // The process id in the folder name keeps parallel test runs from sharing one folder.
    const auto temp =
        std::filesystem::temp_directory_path() / ("quorvane-no-pki-" + std::to_string(::getpid()));
    std::filesystem::create_directories(temp);
    // A plain file with the certificate folder's name makes creating that folder fail.
    std::ofstream(temp / OpcUaProtocolClient::kPkiFolderName) << "not a folder";
    ::setenv("TMPDIR", temp.c_str(), 1);

    auto client = OpcUaProtocolClient::create();
    testing::internal::CaptureStderr();
    auto done = connect(client, config_for("opc.tcp://127.0.0.1:4840"));
    auto log = testing::internal::GetCapturedStderr();

    // Restored before any assertion, because a failed ASSERT returns early and would leave the
    // environment changed for later tests.
    if (saved) {
        ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(temp);

    ASSERT_FALSE(done.ok());
    EXPECT_THAT(done.error(), StartsWith("Failed to create client: "));
    EXPECT_THAT(done.error(), HasSubstr("cannot make the certificate folder"));
    EXPECT_FALSE(client.has_session());
    // Only two lines: the connect announcement and the error itself; no session-building step is
    // reached.
    EXPECT_EQ(zq_test::lines_with_prefix(log, "[OPCUA-CLIENT] "),
              (std::vector<std::string>{
                  "Connecting to opc.tcp://127.0.0.1:4840",
                  done.error(),
              }));
}

TEST_F(NodeOpcUaTest, ServerStoppedDuringSessionFailsTheNextReadWithoutHanging) {
    ConnectorServer server("full");
    require(server);
    auto client = connected(server.url());
    // Proves the session worked before the server disappears.
    ASSERT_EQ(read_one(client, "ns=1;s=Demo.Double"), 3.5);

    // SIGKILL drops the server's sockets with no session close, as a crash would.
    server.kill();
    // A second read must fail promptly as well, not hang on a connection already known to be
    // broken.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The 30 s limit turns a hung read into a test failure instead of a stuck run.
        auto values = run_task(pool, client.read_tags({tag("ns=1;s=Demo.Double")}), 30s);
        ASSERT_FALSE(values.ok());
        EXPECT_THAT(values.error(), StartsWith("Read failed: Bad"));
    }
    // The owner learns that no later read can work.
    auto gone = run_task(
        pool, OpcUaProtocolClient::read_on(client.session(), {tag("ns=1;s=Demo.Double")}), 30s);
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(gone.error().session_gone) << gone.error().text;
    // Writes and browses on the dead session fail with a Bad status as well.
    auto written = run_task(pool, client.write_tag(tag("ns=1;s=Demo.Double"), value_of(1.0)), 30s);
    ASSERT_FALSE(written.ok());
    EXPECT_THAT(written.error(), StartsWith("Write failed: Bad"));
    auto browsed = run_task(pool, client.browse_nodes(), 30s);
    ASSERT_FALSE(browsed.ok());
    EXPECT_THAT(browsed.error(), StartsWith("Browse failed: Bad"));
}

TEST_F(NodeOpcUaTest, DisconnectLetsGoOfTheSessionAndKeepsTheConfig) {
    ConnectorServer server("full");
    require(server);
    auto client = connected(server.url());

    // A second disconnect on a client without a session has no effect and does not fail.
    client.disconnect();
    client.disconnect();

    EXPECT_FALSE(client.has_session());
    ASSERT_TRUE(client.config().has_value());
    EXPECT_EQ(client.config()->endpoint_url, server.url());
    // Even an empty tag list fails with "Not connected", so the connection check comes before the
    // empty-list answer.
    auto values = run_task(pool, client.read_tags({}));
    ASSERT_FALSE(values.ok());
    EXPECT_EQ(values.error(), "Not connected");
    auto browsed = run_task(pool, client.browse_nodes());
    ASSERT_FALSE(browsed.ok());
    EXPECT_EQ(browsed.error(), "Not connected");
    auto written = run_task(pool, client.write_tag(tag("ns=1;s=Demo.Double"), value_of(1.0)));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Not connected");
}

// Releasing or replacing a client leaves no session open on the server.
TEST_F(NodeOpcUaTest, ReleasedClientsCloseTheirSessions) {
    ConnectorServer server("full");
    require(server);
    // Polls every 100 ms for up to 10 s and returns the last count seen, or -1 when the server
    // stopped answering, so a failed check shows the actual number.
    auto wait_for_sessions = [&](int expected) {
        int count = -1;
        // The assignment inside the check keeps the last count for the caller to return.
        qv_test::eventually([&] { return (count = server.session_count()) == expected; }, 10s,
                            100ms);
        return count;
    };
    auto first = connected(server.url());
    {
        // Leaving this block destroys the second client, which must close its session on the
        // server.
        auto second = connected(server.url());
        EXPECT_EQ(wait_for_sessions(2), 2);
    }
    EXPECT_EQ(wait_for_sessions(1), 1);
    // An explicit disconnect closes the remaining session, taking the count to 0.
    first.disconnect();
    EXPECT_EQ(wait_for_sessions(0), 0);
}

// ---------------------------------------------------------------------------------------------
// OpcUaClient: the connector behind its lock, with protocol errors.

TEST_F(NodeOpcUaTest, ProtocolClientWrapsTheConnectorsTexts) {
    ConnectorServer server("full");
    require(server);

    // The wrapper's connect is static and returns a ready client or a protocol error.
    auto client = run_task(pool, OpcUaClient::connect(config_for(server.url())));
    ASSERT_TRUE(client.ok()) << client.error().to_string();

    // The unparsable "x" still gets a null entry, and the read as a whole succeeds.
    auto values = run_task(pool, client->read({tag("ns=1;s=Demo.Int32"), tag("x")}));
    ASSERT_TRUE(values.ok()) << values.error().to_string();
    ASSERT_EQ(values->size(), 2u);
    EXPECT_EQ((*values)[0].value, -42);

    auto rejected = run_task(pool, client->write(tag("ns=1;s=Demo.Byte", "Byte"), value_of(1)));
    ASSERT_FALSE(rejected.ok());
    // A connector write error becomes WriteFailed, with "Write failed: " put in front of the
    // connector's text.
    EXPECT_EQ(rejected.error().kind(), zq_protocol::ProtocolError::Kind::WriteFailed);
    EXPECT_EQ(rejected.error().to_string(), "Write failed: Write rejected: BadTypeMismatch");

    auto browsed = run_task(pool, client->browse_nodes());
    ASSERT_TRUE(browsed.ok()) << browsed.error();
    // 21 is the number of variables the full server lists below Objects.
    EXPECT_EQ(browsed->size(), 21u);

    auto disconnected = run_task(pool, client->disconnect());
    EXPECT_TRUE(disconnected.ok());
    auto after = run_task(pool, client->read({}));
    ASSERT_FALSE(after.ok());
    // After disconnect the connector's "Not connected" becomes a ConnectionLost error.
    EXPECT_EQ(after.error().kind(), zq_protocol::ProtocolError::Kind::ConnectionLost);
    EXPECT_EQ(after.error().to_string(), "Connection lost: Not connected");

    auto refused = run_task(pool, OpcUaClient::connect(config_for("opc.tcp://127.0.0.1:" +
                                                                  std::to_string(unused_port()))));
    ASSERT_FALSE(refused.ok());
    // A failed connect maps to ConnectionFailed, whichever of the two connector texts it carried.
    EXPECT_EQ(refused.error().kind(), zq_protocol::ProtocolError::Kind::ConnectionFailed);
    EXPECT_THAT(refused.error().to_string(),
                AnyOf("Connection failed: " + kRefusedText, "Connection failed: " + kTimeoutText));
}

}  // namespace
