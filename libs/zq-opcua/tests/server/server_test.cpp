/*
 * Exercises the OPC UA server wrapper through its whole life: starting on a free or taken port,
 * refusing a second start or stop, building a fresh address space on restart, and reading and
 * writing variables by their text node ids. The RunningServer fixture starts a server on port 0,
 * stops it in TearDown if a test left it running, and reads values straight from the locked
 * address space. Definitions written with "ns=2" land under the server's own namespace index,
 * which is 1 once started. A separate node client process browses and reads over TCP to show what
 * a peer sees. Two further tests check the PKI folder paths that server and client derive from the
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

#include "node_client.hpp"
#include "qv_test/wait.hpp"
#include "uastack/node_ids.hpp"
#include "zq_opcua/opcua_client.hpp"
#include "zq_opcua/server.hpp"
#include "zq_opcua/store.hpp"

namespace {

using nlohmann::json;
using qv_test::run_task;
using uastack::NodeId;
using uastack::Variant;
using zq_opcua::server::OpcUaServer;
using zq_opcua::server::ServerNodeDef;
namespace uas = uastack::server;

// Added to store::now_ms() so the before and after bounds use the same epoch as the timestamps in
// read records, which do not count from the Unix epoch.
constexpr std::uint64_t kUnixEpochIn1601Ms = 11'644'473'600'000;

// Runs the start task to completion on this thread. On success the result holds the endpoint URL;
// on failure it holds the error text. The nodes default to the sixteen default definitions.
runtime::Result<std::string, std::string> start(
    OpcUaServer& server, std::uint16_t port,
    std::vector<ServerNodeDef> nodes = ServerNodeDef::default_nodes()) {
    return run_task(server.start(port, std::move(nodes)));
}

std::uint16_t port_of(const std::string& url) {
    const auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// Whether something listens on the loopback `port`.
bool accepts_connections(std::uint16_t port) {
    // Makes a blocking connect on a private io_context. The error_code overload reports a refusal
    // instead of throwing, so a closed port gives false.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::address_v4::loopback(), port}, error);
    return !error;
}

// A server started on a free port, stopped at the end of the test.
class RunningServer : public ::testing::Test {
  protected:
    // Port 0 lets the operating system choose a free port. The real port is only known from the
    // returned URL. A fatal assertion here skips the test body.
    void SetUp() override {
        auto started = start(server, 0);
        ASSERT_TRUE(started.ok()) << started.error();
        url = *started;
    }
    // Several tests stop the server themselves, and a second stop would fail with "Server not
    // running", so stop is only called while the server still runs.
    void TearDown() override {
        if (server.is_running()) {
            EXPECT_TRUE(run_task(server.stop()).ok());
        }
    }
    // Resolves the text id with parse_node_id under the server's namespace index, holding the read
    // lock. A missing node, a node that is not a variable, or a variable without a value all give
    // an empty Variant, which callers compare against.
    Variant value_of(const std::string& text) {
        auto space = server.address_space->read();
        const auto* node =
            space->find(zq_opcua::server::parse_node_id(text, server.namespace_index));
        if (node == nullptr || node->as_variable() == nullptr) {
            return Variant();
        }
        return node->as_variable()->value().value.value_or(Variant());
    }

    OpcUaServer server;
    std::string url;
};

// A server made by create and never started reports namespace index 2. The write fails with
// "Server not initialized" rather than a conversion error, so that check comes before the value, a
// string sent as a Double, is looked at.
TEST(OpcUaServerIdle, ReadsNothingAndRefusesWritesAndStop) {
    OpcUaServer server = OpcUaServer::create();
    EXPECT_FALSE(server.is_running());
    EXPECT_EQ(server.namespace_index, 2);
    EXPECT_TRUE(server.read_all_nodes(ServerNodeDef::default_nodes()).empty());
    auto write = server.write_node("ns=2;s=Reactor.Level", "not a number", "Double");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error(), "Server not initialized");
    auto stop = run_task(server.stop());
    ASSERT_FALSE(stop.ok());
    EXPECT_EQ(stop.error(), "Server not running");
}

TEST(OpcUaServerLifecycle, StartRefuseStartStopRefuseStop) {
    OpcUaServer server;
    auto started = start(server, 0);
    ASSERT_TRUE(started.ok()) << started.error();
    const std::uint16_t port = port_of(*started);
    EXPECT_NE(port, 0);
    EXPECT_EQ(*started, "opc.tcp://localhost:" + std::to_string(port));
    EXPECT_TRUE(server.is_running());
    // The index becomes 1 on start, and the stop below leaves it at 1.
    EXPECT_EQ(server.namespace_index, 1);
    const auto space = server.address_space;
    ASSERT_TRUE(space);

    // The refused start keeps the running server and the very same address space; the shared
    // pointers are compared by identity.
    auto again = start(server, 0);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Server already running");
    EXPECT_TRUE(server.is_running());
    EXPECT_EQ(server.address_space, space);

    // Stop drops the address space and the handle, so a second stop has nothing to stop.
    EXPECT_TRUE(run_task(server.stop()).ok());
    EXPECT_FALSE(server.is_running());
    EXPECT_FALSE(server.address_space);
    EXPECT_FALSE(server.handle.has_value());
    EXPECT_EQ(server.namespace_index, 1);
    auto second_stop = run_task(server.stop());
    ASSERT_FALSE(second_stop.ok());
    EXPECT_EQ(second_stop.error(), "Server not running");
}

TEST(OpcUaServerLifecycle, TakenPortFailsToBindAndLeavesTheServerStartable) {
    boost::asio::io_context io;
    // Binds any address on a port the operating system picks and holds it until the test ends, so
    // the server's bind to that port must fail.
    boost::asio::ip::tcp::acceptor holder(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    const std::uint16_t taken = holder.local_endpoint().port();

    OpcUaServer server;
    auto refused = start(server, taken);
    ASSERT_FALSE(refused.ok());
    // The text carries the system's error message. The failed start leaves no address space
    // behind, and the same object can still start on a free port.
    EXPECT_EQ(refused.error(), "Bind failed: Address already in use");
    EXPECT_FALSE(server.is_running());
    EXPECT_FALSE(server.address_space);
    EXPECT_EQ(server.namespace_index, 1);

    auto started = start(server, 0);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(server.is_running());
    EXPECT_TRUE(run_task(server.stop()).ok());
}

// Values written before the stop do not survive it: the restart builds a new address space, and
// every variable reads as zero again. The first default record reads 0.0 and the sixteenth reads
// false.
TEST(OpcUaServerLifecycle, RestartBuildsFreshVariablesAtZero) {
    OpcUaServer server;
    ASSERT_TRUE(start(server, 0).ok());
    ASSERT_TRUE(server.write_node("ns=2;s=Reactor.Temperature", 185.5, "Double").ok());
    ASSERT_TRUE(server.write_node("ns=2;s=Boiler.SafetyValve", true, "Boolean").ok());
    const auto first_space = server.address_space;
    ASSERT_TRUE(run_task(server.stop()).ok());

    ASSERT_TRUE(start(server, 0).ok());
    EXPECT_NE(server.address_space, first_space);
    const auto records = server.read_all_nodes(ServerNodeDef::default_nodes());
    ASSERT_EQ(records.size(), 16u);
    EXPECT_EQ(records[0].value, json(0.0));
    EXPECT_EQ(records[15].value, json(false));
    ASSERT_TRUE(run_task(server.stop()).ok());
}

// Joins the system temporary folder with a name that ends in the port number.
TEST(PkiDir, TemporaryFolderAndPort) {
    const auto expected =
        (std::filesystem::temp_directory_path() / "quorvane-server-4840").string();
    EXPECT_EQ(zq_opcua::server::pki_dir_for_port(4840), expected);
}

// Client and server follow one rule: a temporary folder that cannot be found is "/tmp", and
// only a path that is not UTF-8 takes the "./pki-" fallback.
TEST(PkiDir, ClientAndServerAgreeWhenTheTemporaryFolderIsMissing) {
    // Keeps a copy of TMPDIR to restore it at the end. The copy is needed because the pointer from
    // getenv may not stay valid after setenv.
    const char* saved = std::getenv("TMPDIR");
    const std::string kept = saved ? saved : "";
    // Built before TMPDIR changes, so the path lies under the real temporary folder. The 0xFF byte
    // makes it invalid UTF-8.
    const auto not_utf8 = std::filesystem::temp_directory_path() / "quorvane-\xFF-temp";
    ::setenv("TMPDIR", "/nonexistent-quorvane-temp", 1);
    EXPECT_EQ(zq_opcua::server::pki_dir_for_port(4840), "/tmp/quorvane-server-4840");
    EXPECT_EQ(zq_opcua::opcua_client::client_pki_dir(), "/tmp/quorvane-pki");

    // The folder has to exist; if it did not, the /tmp fallback above would apply instead of the
    // "./pki-" one.
    std::filesystem::create_directories(not_utf8);
    ::setenv("TMPDIR", not_utf8.c_str(), 1);
    EXPECT_EQ(zq_opcua::server::pki_dir_for_port(4840), "./pki-server");
    EXPECT_EQ(zq_opcua::opcua_client::client_pki_dir(), "./pki-client");
    std::filesystem::remove(not_utf8);

    if (saved) {
        ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

// Each default row must exist as a variable under namespace 1, keyed by the text after ";s=". Each
// must have a namespace-0 browse name and a display name without locale, and read and write
// access. Its type must be Boolean or Double with a zero value, and the Objects folder must hold a
// reference to it.
TEST_F(RunningServer, VariablesHaveTheirAttributesAndHangBelowObjects) {
    auto space = server.address_space->read();
    const auto* objects = space->find(NodeId::numeric(uastack::id::ObjectsFolder));
    ASSERT_NE(objects, nullptr);
    for (const auto& row : zq_opcua::server::DEFAULT_NODES) {
        const std::string identifier(row.node_id.substr(row.node_id.find(";s=") + 3));
        const NodeId id = NodeId::string(1, identifier);
        const auto* node = space->find(id);
        ASSERT_NE(node, nullptr) << identifier;
        const auto* variable = node->as_variable();
        ASSERT_NE(variable, nullptr);
        EXPECT_EQ(node->browse_name(), uastack::QualifiedName(0, std::string(row.name)));
        EXPECT_EQ(node->display_name().text.str(), row.name);
        EXPECT_TRUE(node->display_name().locale.is_null());
        // 3 sets both the read bit and the write bit of the OPC UA access level mask.
        EXPECT_EQ(variable->access_level(), 3);
        EXPECT_EQ(variable->user_access_level(), 3);
        // Any data type other than "Boolean" in the default rows is expected to be created as
        // Double.
        const bool boolean = row.data_type == "Boolean";
        EXPECT_EQ(variable->data_type(),
                  NodeId::numeric(boolean ? uastack::id::Boolean : uastack::id::Double));
        EXPECT_EQ(variable->value().value, boolean ? Variant(false) : Variant(0.0));
        // The folder's references are searched by equality, so the type, the target and the flag
        // must all match.
        const uas::Reference organized_by{NodeId::numeric(uastack::id::Organizes), id, true};
        EXPECT_NE(
            std::find(objects->references().begin(), objects->references().end(), organized_by),
            objects->references().end())
            << identifier;
    }
}

// Types Int32, UInt32, Float, String and Boolean are kept as given. "Int16" and the lowercase
// "boolean" fall back to Double. Every node goes into the namespace passed in, here 4, whatever
// ns= says, and the numeric i=7 form stays numeric.
TEST(PopulateNodes, DataTypesAndZeroValues) {
    auto space = std::make_shared<uas::LockedAddressSpace>();
    const std::vector<ServerNodeDef> defs = {
        {"ns=2;s=A", "A", "Int32"},   {"ns=2;s=B", "B", "UInt32"}, {"ns=2;s=C", "C", "Float"},
        {"ns=2;s=D", "D", "String"},  {"ns=2;s=E", "E", "Int16"},  {"ns=2;s=F", "F", "boolean"},
        {"ns=9;i=7", "G", "Boolean"},
    };
    zq_opcua::server::populate_nodes(space, 4, defs);
    struct Expected {
        NodeId id;
        std::uint32_t data_type;
        Variant value;
    };
    const Expected expected[] = {
        {NodeId::string(4, "A"), uastack::id::Int32, Variant(std::int32_t{0})},
        {NodeId::string(4, "B"), uastack::id::UInt32, Variant(std::uint32_t{0})},
        {NodeId::string(4, "C"), uastack::id::Float, Variant(0.0f)},
        {NodeId::string(4, "D"), uastack::id::String, Variant(std::string())},
        {NodeId::string(4, "E"), uastack::id::Double, Variant(0.0)},
        {NodeId::string(4, "F"), uastack::id::Double, Variant(0.0)},
        {NodeId::numeric(4, 7), uastack::id::Boolean, Variant(false)},
    };
    auto read = space->read();
    for (const auto& e : expected) {
        const auto* node = read->find(e.id);
        ASSERT_NE(node, nullptr) << uastack::to_string(e.id);
        ASSERT_NE(node->as_variable(), nullptr);
        EXPECT_EQ(node->as_variable()->data_type(), NodeId::numeric(e.data_type));
        EXPECT_EQ(node->as_variable()->value().value, e.value) << uastack::to_string(e.id);
    }
    // The String variable starts as an empty string, not a null one.
    const auto* text = read->find(NodeId::string(4, "D"))->as_variable();
    EXPECT_FALSE(text->value().value->get_if<uastack::UaString>()->is_null());
}

TEST_F(RunningServer, ReadAllNodesGivesTheDefinitionsInOrderWithOneTimestamp) {
    auto defs = ServerNodeDef::default_nodes();
    // An unknown node inserted at position 3 is dropped from the result, so the sixteen records
    // still line up with DEFAULT_NODES by index.
    defs.insert(defs.begin() + 3, ServerNodeDef{"ns=2;s=Nowhere", "Nowhere", "Double"});
    const auto before = zq_opcua::store::now_ms() + kUnixEpochIn1601Ms;
    const auto records = server.read_all_nodes(defs);
    const auto after = zq_opcua::store::now_ms() + kUnixEpochIn1601Ms;
    ASSERT_EQ(records.size(), 16u);
    const auto& rows = zq_opcua::server::DEFAULT_NODES;
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].node_id, rows[i].node_id);
        EXPECT_EQ(records[i].name, rows[i].name);
        EXPECT_EQ(records[i].timestamp, records[0].timestamp);
    }
    // All records share one timestamp, taken between the two clock reads. The one-millisecond
    // slack on each side allows for rounding.
    EXPECT_GE(records[0].timestamp + 1, before);
    EXPECT_LE(records[0].timestamp, after + 1);
}

TEST_F(RunningServer, ReadSkipsNonVariablesAndShowsNonFiniteAsNull) {
    {
        // The Folder object and the non-finite values go in under the write lock. The block ends
        // before read_all_nodes so that call can take its own lock.
        auto space = server.address_space->write();
        space->insert(std::make_unique<uas::Object>(NodeId::string(1, "Folder"),
                                                    uastack::QualifiedName(0, "Folder"),
                                                    uastack::LocalizedText::from_text("Folder")));
        space->set_variable_value(NodeId::string(1, "Reactor.Level"),
                                  Variant(std::numeric_limits<double>::quiet_NaN()));
        space->set_variable_value(NodeId::string(1, "Reactor.Pressure"),
                                  Variant(std::numeric_limits<double>::infinity()));
    }
    const std::vector<ServerNodeDef> defs = {{"ns=2;s=Folder", "Folder", "Double"},
                                             {"ns=2;s=Reactor.Level", "Level", "Double"},
                                             {"ns=2;s=Reactor.Pressure", "Pressure", "Double"}};
    const auto records = server.read_all_nodes(defs);
    // Folder is not a variable, so no record is made for it. NaN and infinity are both read as
    // JSON null.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "Level");
    EXPECT_TRUE(records[0].value.is_null());
    EXPECT_TRUE(records[1].value.is_null());

    // The value 1 converts to Double without trouble; the lookup then finds an object, so this
    // error comes from the node's kind.
    auto write = server.write_node("ns=2;s=Folder", 1, "Double");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error(), "Node is not a variable");
}

TEST_F(RunningServer, WriteNodeConvertsThenLooksUpThenSets) {
    struct Case {
        const char* node_id;
        json value;
        const char* data_type;
        const char* error;  // null: the write succeeds
        const char* read_back_id;
        Variant read_back;
    };
    // Each case writes, then reads back through read_back_id. An Int32 write keeps its Int32 type
    // in a Double variable. "Int16" is stored as a Double, so 5 becomes 5.0. Boolean accepts only
    // JSON booleans and Double only JSON numbers. A numeric i= id never matches the string-keyed
    // variables.
    const Case cases[] = {
        {"ns=2;s=Reactor.Temperature", 5, "Double", nullptr, "ns=2;s=Reactor.Temperature",
         Variant(5.0)},
        // Beyond Int32 it is refused and the variable keeps its value.
        {"ns=2;s=Reactor.Level", 2147483648u, "Int32",
         "value out of range for Int32 (-2147483648 to 2147483647)", "ns=2;s=Reactor.Level",
         Variant(0.0)},
        {"ns=2;s=Reactor.Level", -2147483647 - 1, "Int32", nullptr, "ns=2;s=Reactor.Level",
         Variant(std::int32_t{-2147483647 - 1})},
        {"ns=2;s=Reactor.Pressure", 5, "Int16", nullptr, "ns=2;s=Reactor.Pressure", Variant(5.0)},
        {"ns=2;s=Boiler.SafetyValve", true, "Boolean", nullptr, "ns=2;s=Boiler.SafetyValve",
         Variant(true)},
        {"ns=2;s=Boiler.BurnerActive", 1, "Boolean", "expected bool", "ns=2;s=Boiler.BurnerActive",
         Variant(false)},
        {"ns=2;s=pH_Value", "7", "Double", "expected number", "ns=2;s=pH_Value", Variant(0.0)},
        // Conversion comes before the lookup.
        {"ns=2;s=Nowhere", "x", "Double", "expected number", "ns=2;s=pH_Value", Variant(0.0)},
        {"ns=2;s=Nowhere", 1, "Double", "Node not found: ns=2;s=Nowhere", "ns=2;s=pH_Value",
         Variant(0.0)},
        {"ns=2;i=5", 1, "Double", "Node not found: ns=2;i=5", "ns=2;s=pH_Value", Variant(0.0)},
        // The number after ns= plays no part.
        {"ns=5;s=Reactor.Status.Running", 3, "Double", nullptr, "ns=2;s=Reactor.Status.Running",
         Variant(3.0)},
    };
    for (const auto& c : cases) {
        auto written = server.write_node(c.node_id, c.value, c.data_type);
        if (c.error == nullptr) {
            EXPECT_TRUE(written.ok()) << c.node_id << ": " << written.error();
        } else {
            ASSERT_FALSE(written.ok()) << c.node_id;
            EXPECT_EQ(written.error(), c.error);
        }
        // A refused write leaves the variable at its previous value; for the ids that are never
        // found, an untouched variable is read to show that nothing else changed.
        EXPECT_EQ(value_of(c.read_back_id), c.read_back) << c.node_id;
    }
}

TEST_F(RunningServer, AnIndependentClientSeesTheVariablesAndWrittenValues) {
    ASSERT_TRUE(server.write_node("ns=2;s=Boiler.Efficiency", 87.25, "Double").ok());
    ASSERT_TRUE(server.write_node("ns=2;s=Boiler.BurnerActive", true, "Boolean").ok());

    // The external client lists every variable. Only those in namespace 1 belong to this server,
    // and there must be exactly sixteen.
    const auto browse = zq_test::run_node_client(url, {"browse"});
    ASSERT_TRUE(browse.ok()) << browse.error << browse.output;
    const json listed = zq_test::result_of(browse);
    ASSERT_TRUE(listed.is_array()) << browse.output;
    std::vector<json> ours;
    for (const auto& variable : listed) {
        if (variable["namespace"] == 1) {
            ours.push_back(variable);
        }
    }
    ASSERT_EQ(ours.size(), 16u) << browse.output;
    for (const auto& row : zq_opcua::server::DEFAULT_NODES) {
        const std::string identifier(row.node_id.substr(row.node_id.find(";s=") + 3));
        const auto found = std::find_if(
            ours.begin(), ours.end(), [&](const json& v) { return v["identifier"] == identifier; });
        ASSERT_NE(found, ours.end()) << identifier;
        EXPECT_EQ((*found)["browseName"], std::string(row.name));
        EXPECT_EQ((*found)["browseNameNamespace"], 0);
        EXPECT_EQ((*found)["displayName"], std::string(row.name));
        // These are the text forms of the Organizes, Boolean and Double ids checked in the
        // in-process test above.
        EXPECT_EQ((*found)["referenceType"], "ns=0;i=35");
        EXPECT_EQ((*found)["dataType"], row.data_type == "Boolean" ? "ns=0;i=1" : "ns=0;i=11");
        EXPECT_EQ((*found)["accessLevel"], 3);
        EXPECT_EQ((*found)["userAccessLevel"], 3);
    }

    const auto read = zq_test::run_node_client(
        url, {"read", "ns=1;s=Boiler.Efficiency", "ns=1;s=Boiler.BurnerActive"});
    ASSERT_TRUE(read.ok()) << read.error << read.output;
    const json values = zq_test::result_of(read);
    ASSERT_EQ(values.size(), 2u) << read.output;
    EXPECT_EQ(values[0]["value"], 87.25);
    EXPECT_EQ(values[1]["value"], true);

    // Once stop returns, nothing listens on the old port, and the client's probe exits with code
    // 3.
    ASSERT_TRUE(run_task(server.stop()).ok());
    // The stop is back once the listener is closed.
    EXPECT_FALSE(accepts_connections(port_of(url)));
    const auto probe = zq_test::run_node_client(url, {"probe"});
    EXPECT_EQ(probe.exit_code, 3) << probe.error << probe.output;
}

}  // namespace
