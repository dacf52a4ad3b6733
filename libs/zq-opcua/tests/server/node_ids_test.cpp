/*
 * Tests the server's lenient node-id parser against the client's strict one and checks the
 * built-in node table. The server's parse_node_id always files its result under the namespace it
 * is given and falls back to the whole text as a string id. default_nodes and default_data_type
 * supply the table rows and the per-id type lookup.
 */
#include <gtest/gtest.h>

#include <set>

#include "zq_opcua/opcua_client.hpp"
#include "zq_opcua/server.hpp"

namespace {

using uastack::NodeId;
using zq_opcua::server::parse_node_id;

// From the rows: the ns= part is skipped whatever it holds, even empty. The s= part takes
// everything after it, including further semicolons. The i= part accepts one optional plus sign
// and leading zeros up to 4294967295. Any other text keeps the whole input as a string id,
// including negative, overflowing, empty or spaced numbers, unknown kinds, uppercase NS and a
// missing semicolon.
TEST(ParseNodeId, ReadsLenientlyAndAlwaysUsesTheGivenNamespace) {
    struct Case {
        const char* text;
        NodeId expected;
    };
    const Case cases[] = {
        {"ns=2;s=Reactor.Level", NodeId::string(3, "Reactor.Level")},
        {"ns=7;i=42", NodeId::numeric(3, 42)},
        {"ns=2;i=+42", NodeId::numeric(3, 42)},
        {"ns=2;i=0042", NodeId::numeric(3, 42)},
        {"ns=2;i=4294967295", NodeId::numeric(3, 4294967295u)},
        {"ns=2;i=-1", NodeId::string(3, "ns=2;i=-1")},
        {"ns=2;i=4294967296", NodeId::string(3, "ns=2;i=4294967296")},
        {"ns=2;i=", NodeId::string(3, "ns=2;i=")},
        {"ns=2;i=+", NodeId::string(3, "ns=2;i=+")},
        {"ns=2;i=++1", NodeId::string(3, "ns=2;i=++1")},
        {"ns=2;i=12a", NodeId::string(3, "ns=2;i=12a")},
        {"ns=2;i= 1", NodeId::string(3, "ns=2;i= 1")},
        {"ns=2;x=5", NodeId::string(3, "ns=2;x=5")},
        {"ns=2;s=", NodeId::string(3, "")},
        {"ns=2;s=a;b", NodeId::string(3, "a;b")},
        {"ns=;s=X", NodeId::string(3, "X")},
        {"ns=anything at all;s=X", NodeId::string(3, "X")},
        {"ns=2;", NodeId::string(3, "ns=2;")},
        {"ns=2;s", NodeId::string(3, "ns=2;s")},
        {"Temperature", NodeId::string(3, "Temperature")},
        {"ns=2", NodeId::string(3, "ns=2")},
        {"NS=2;s=X", NodeId::string(3, "NS=2;s=X")},
        {"ns", NodeId::string(3, "ns")},
        {"", NodeId::string(3, "")},
    };
    for (const auto& c : cases) {
        // Namespace 3 appears in no input text, so a result that used the text's own ns= value
        // would fail here.
        EXPECT_EQ(parse_node_id(c.text, 3), c.expected) << c.text;
    }
}

// The first and last rows fix the table's order, and the set size proves the 16 ids are distinct.
// Each row is Boolean or Double, with exactly 3 Booleans.
TEST(DefaultNodes, SixteenUniqueRowsInTableOrder) {
    const auto nodes = zq_opcua::server::ServerNodeDef::default_nodes();
    ASSERT_EQ(nodes.size(), 16u);
    EXPECT_EQ(nodes.front().node_id, "ns=2;s=Reactor.Temperature");
    EXPECT_EQ(nodes.front().name, "Temperature");
    EXPECT_EQ(nodes.back().node_id, "ns=2;s=Boiler.SafetyValve");
    std::set<std::string> ids;
    int booleans = 0;
    for (const auto& node : nodes) {
        ids.insert(node.node_id);
        booleans += node.data_type == "Boolean";
        EXPECT_TRUE(node.data_type == "Boolean" || node.data_type == "Double");
    }
    EXPECT_EQ(ids.size(), 16u);
    EXPECT_EQ(booleans, 3);
}

// The lookup matches the whole id text, namespace and case included. So ns=5 or a lowercased id
// falls back to "Double", just like an id that is not in the table.
TEST(DefaultNodes, DataTypeLookupIsExactAndFallsBackToDouble) {
    using zq_opcua::server::default_data_type;
    EXPECT_EQ(default_data_type("ns=2;s=Boiler.SafetyValve"), "Boolean");
    EXPECT_EQ(default_data_type("ns=2;s=Boiler.Efficiency"), "Double");
    EXPECT_EQ(default_data_type("ns=5;s=Reactor.Status.Running"), "Double");
    EXPECT_EQ(default_data_type("ns=2;s=boiler.safetyvalve"), "Double");
}

}  // namespace

// The client reads the same texts strictly and the server leniently; one row per text whose
// readings differ (client result, or its refusal; server result in namespace 3).
TEST(ParseNodeId, ClientIsStrictWhereTheServerIsLenient) {
    // The client keeps the text's namespace and refuses an empty ns or an out-of-range i. After
    // the semicolon it takes a leading 's' or 'i' as the kind even without '=', so "sensor"
    // becomes "ensor" and "i7" becomes numeric 7. A text starting with any other letter stays
    // whole, so "Temp" is kept as is.
    struct Case {
        const char* text;
        const char* client;  // the client's refusal text, or "" when it reads `client_id`
        NodeId client_id;
        NodeId server_id;
    };
    const Case cases[] = {
        {"ns=7;s=X", "", NodeId::string(7, "X"), NodeId::string(3, "X")},
        {"ns=;s=X", "cannot parse integer from empty string", {}, NodeId::string(3, "X")},
        {"ns=2;sensor", "", NodeId::string(2, "ensor"), NodeId::string(3, "ns=2;sensor")},
        {"ns=2;Temp", "", NodeId::string(2, "Temp"), NodeId::string(3, "ns=2;Temp")},
        {"ns=2;i7", "", NodeId::numeric(2, 7), NodeId::string(3, "ns=2;i7")},
        {"ns=2;i=-1", "invalid digit found in string", {}, NodeId::string(3, "ns=2;i=-1")},
        {"ns=2;i=4294967296",
         "number too large to fit in target type",
         {},
         NodeId::string(3, "ns=2;i=4294967296")},
        {"Temperature", "missing ns=", {}, NodeId::string(3, "Temperature")},
        {"ns=2", "missing ;", {}, NodeId::string(3, "ns=2")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_node_id(c.text, 3), c.server_id) << c.text;
        auto client = zq_opcua::opcua_client::parse_node_id(c.text);
        // An empty refusal text marks a row where the client is expected to succeed, so only its
        // first character is tested.
        if (*c.client == '\0') {
            ASSERT_TRUE(client.ok()) << c.text;
            EXPECT_EQ(*client, c.client_id) << c.text;
        } else {
            ASSERT_FALSE(client.ok()) << c.text;
            EXPECT_EQ(client.error(), c.client) << c.text;
        }
    }
}
