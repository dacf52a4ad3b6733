// The connector against our own stack's server, whose address space the test shapes directly.

#include "zq_opcua/client.hpp"
#include "zq_opcua/opcua_client.hpp"

#include "connector_test_support.hpp"
#include "printers.hpp"
#include "qv_test/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <uastack/node_ids.hpp>
#include <uastack/server/server.hpp>

#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qv_test::run_task;
using testing::AnyOf;
using testing::StartsWith;
using uastack::LocalizedText;
using uastack::NodeId;
using uastack::QualifiedName;
using uastack::Variant;
using zq_opcua::opcua_client::Json;
using zq_opcua::opcua_client::OpcUaConfig;
using zq_opcua::opcua_client::OpcUaNode;
using zq_opcua::opcua_client::OpcUaProtocolClient;
using zq_opcua::opcua_client::OpcUaValue;
using zq_test::lines_with_prefix;
using zq_test::Ticker;
namespace id = uastack::id;
namespace uas = uastack::server;

constexpr const char* kNamespaceUri = "urn:connector-test";

// Our server on a free local port, with variables of several kinds directly below Objects, a
// folder and an object holding variables of their own, and the user "user1" / "pass1".
class OwnServer {
  public:
    explicit OwnServer(runtime::ThreadPool& pool, bool with_variables = true,
                       bool accepts_user_names = true) {
        uas::ServerSettings settings;
        settings.application_name = "Connector test server";
        settings.application_uri = "urn:connector-test-server";
        settings.host_name = "127.0.0.1";
        settings.pki_dir =
            (std::filesystem::temp_directory_path() / "quorvane-connector-test-server").string();
        uas::EndpointSettings endpoint;
        endpoint.id = "none";
        endpoint.user_token_policy_ids = {uas::kAnonymousPolicyId};
        if (accepts_user_names) {
            endpoint.user_token_policy_ids.push_back(uas::kUserNamePolicyId);
        }
        settings.endpoints.push_back(endpoint);
        settings.node_managers.push_back({"test", kNamespaceUri});
        settings.users.push_back({"user1", "pass1"});

        auto built = uas::Server::build(std::move(settings));
        if (!built) {
            ADD_FAILURE() << "server build failed: " << built.error();
            return;
        }
        server_.emplace(std::move(built->server));
        handle_.emplace(built->handle);
        ns_ = handle_->namespace_index(kNamespaceUri).value_or(0);
        populate(with_variables);

        boost::asio::ip::tcp::acceptor acceptor(
            pool.executor(),
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        port_ = acceptor.local_endpoint().port();
        runtime::spawn(pool.executor(), server_->run(std::move(acceptor)));
    }

    ~OwnServer() { stop(); }

    void stop() {
        if (handle_) {
            handle_->cancel();
            // run() closes its connections and ends soon after the request.
            qv_test::eventually([&] { return handle_->connection_count() == 0; }, 2s, 20ms);
        }
    }

    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
    uint16_t ns() const { return ns_; }
    std::size_t session_count() const { return handle_ ? handle_->session_count() : 0; }
    // node-id text of a string id in the test namespace
    std::string text(const std::string& name) const {
        return "ns=" + std::to_string(ns_) + ";s=" + name;
    }

  private:
    void populate(bool with_variables) {
        auto space = handle_->address_space()->write();
        const NodeId objects = NodeId::numeric(id::ObjectsFolder);
        const NodeId organizes = NodeId::numeric(id::Organizes);
        auto add = [&](const std::string& name, uint32_t data_type, Variant value,
                       const NodeId& parent, const NodeId& reference, uint8_t access = 3,
                       std::optional<NodeId> data_type_id = std::nullopt) {
            NodeId node = NodeId::string(ns_, name);
            space->insert_variable(
                uas::VariableBuilder(node, QualifiedName(ns_, name), LocalizedText::from_text(name))
                    .data_type(data_type_id.value_or(NodeId::numeric(data_type)))
                    .value(std::move(value))
                    .access_level(access)
                    .user_access_level(access)
                    .build());
            space->insert_reference(parent, reference, node);
            return node;
        };
        auto folder = [&](const std::string& name) {
            NodeId node = NodeId::string(ns_, name);
            space->insert(std::make_unique<uas::Object>(node, QualifiedName(ns_, name),
                                                        LocalizedText::from_text(name)));
            space->insert_reference(node, NodeId::numeric(id::HasTypeDefinition),
                                    NodeId::numeric(id::FolderType));
            space->insert_reference(objects, organizes, node);
            return node;
        };

        auto plant = folder("Plant");
        add("Plant.Inner", id::Double, 1.0, plant, organizes);
        auto device = folder("Device");
        add("Device.Speed", id::Double, 2.0, device, NodeId::numeric(id::HasComponent));
        if (!with_variables) {
            return;
        }
        add("Double", id::Double, 3.5, objects, organizes);
        add("Int32", id::Int32, int32_t{-42}, objects, organizes);
        add("Boolean", id::Boolean, true, objects, organizes);
        add("String", id::String, Variant("hello"), objects, organizes);
        add("ReadOnly", id::Double, 1.25, objects, organizes, /*access=*/1);
        add("Number", id::Number, 2.5, objects, organizes);
        add("Custom", 0, 4.5, objects, organizes, 3, NodeId::numeric(ns_, 3001));
        auto component =
            add("Component", id::Double, 12.5, objects, NodeId::numeric(id::HasComponent));
        // A second reference to the same variable lists it twice.
        space->insert_reference(objects, NodeId::numeric(id::HasProperty), component);
        // A variable without a browse-name text.
        NodeId unnamed = NodeId::numeric(ns_, 1001);
        space->insert_variable(uas::VariableBuilder(unnamed,
                                                    QualifiedName(ns_, uastack::UaString()),
                                                    LocalizedText::from_text("Unnamed"))
                                   .data_type(NodeId::numeric(id::Int32))
                                   .value(int32_t{11})
                                   .access_level(3)
                                   .user_access_level(3)
                                   .build());
        space->insert_reference(objects, organizes, unnamed);
        // A standard variable of namespace 0.
        space->insert_reference(objects, organizes,
                                NodeId::numeric(id::Server_ServerStatus_CurrentTime));
    }

    std::optional<uas::Server> server_;
    std::optional<uas::ServerHandle> handle_;
    uint16_t ns_ = 0;
    uint16_t port_ = 0;
};

OpcUaConfig config_for(const std::string& url, std::optional<std::string> username = {},
                       std::optional<std::string> password = {}) {
    OpcUaConfig config;
    config.endpoint_url = url;
    config.username = std::move(username);
    config.password = std::move(password);
    return config;
}

OpcUaValue value_of(Json value) {
    return OpcUaValue{"", "", std::move(value), 0};
}

class OwnServerTest : public testing::Test {
  protected:
    // The server and the client share one thread: neither may block it.
    runtime::ThreadPool pool{1};

    OpcUaProtocolClient connected(const OwnServer& server, std::optional<std::string> user = {},
                                  std::optional<std::string> password = {}) {
        auto client = OpcUaProtocolClient::create();
        auto done = run_task(pool, client.connect(config_for(server.url(), user, password)));
        EXPECT_TRUE(done.ok()) << done.error();
        return client;
    }
};

TEST_F(OwnServerTest, ConnectsAnonymouslyAndWithUserName) {
    OwnServer server(pool);
    auto anonymous = connected(server);
    EXPECT_TRUE(anonymous.has_session());
    auto user = connected(server, "user1", "pass1");
    EXPECT_TRUE(user.has_session());

    auto refused = OpcUaProtocolClient::create();
    testing::internal::CaptureStderr();
    auto done = run_task(pool, refused.connect(config_for(server.url(), "user1", "not-the-pass")));
    auto log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "Connection failed \xE2\x80\x94 session reported not connected");
    EXPECT_EQ(log.find("not-the-pass"), std::string::npos);
}

// Against a server that accepts anonymous sessions and refuses user names, only the cases that
// make a user-name identity fail: a non-empty user name together with a password.
TEST_F(OwnServerTest, UserNameIdentityNeedsANonEmptyUserNameAndAPassword) {
    OwnServer server(pool, /*with_variables=*/true, /*accepts_user_names=*/false);
    struct Case {
        std::optional<std::string> username;
        std::optional<std::string> password;
        bool connects;  // true: the identity was anonymous
    };
    const Case cases[] = {
        {"user1", std::nullopt, true},
        {std::nullopt, "pass1", true},
        {std::nullopt, std::nullopt, true},
        {"", "", true},
        {"", "pass1", true},
        {"user1", "pass1", false},
        {"user1", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username.value_or("(none)") + " / " + c.password.value_or("(none)"));
        auto client = OpcUaProtocolClient::create();
        testing::internal::CaptureStderr();
        auto done =
            run_task(pool, client.connect(config_for(server.url(), c.username, c.password)));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(done.ok(), c.connects) << (done.ok() ? "connected" : done.error());
        EXPECT_EQ(client.has_session(), c.connects);
    }
}

TEST_F(OwnServerTest, BrowseListsOnlyTheVariablesDirectlyBelowObjects) {
    OwnServer server(pool);
    auto client = connected(server);

    auto nodes = run_task(pool, client.browse_nodes());

    ASSERT_TRUE(nodes.ok()) << nodes.error();
    const std::string ns = "ns=" + std::to_string(server.ns()) + ";";
    EXPECT_THAT(*nodes, testing::UnorderedElementsAreArray(std::vector<OpcUaNode>{
                            {ns + "s=Double", "Double", "Double"},
                            {ns + "s=Int32", "Int32", "Int32"},
                            {ns + "s=Boolean", "Boolean", "Boolean"},
                            {ns + "s=String", "String", "String"},
                            {ns + "s=ReadOnly", "ReadOnly", "Double"},
                            {ns + "s=Number", "Number", "Unknown"},
                            {ns + "s=Custom", "Custom", "Unknown"},
                            {ns + "s=Component", "Component", "Double"},
                            {ns + "s=Component", "Component", "Double"},
                            {ns + "i=1001", "", "Int32"},
                            // Its data type is UtcTime (i=294), not a built-in type.
                            {"i=2258", "CurrentTime", "Unknown"},
                        }));
}

TEST_F(OwnServerTest, BrowseWithOnlyFoldersAndObjectsBelowObjectsIsEmpty) {
    OwnServer server(pool, /*with_variables=*/false);
    auto client = connected(server);

    auto nodes = run_task(pool, client.browse_nodes());

    ASSERT_TRUE(nodes.ok()) << nodes.error();
    EXPECT_TRUE(nodes->empty());
}

TEST_F(OwnServerTest, ReadsAndWritesValues) {
    OwnServer server(pool);
    auto client = connected(server);
    const std::vector<OpcUaNode> tags = {
        {server.text("Double"), "Double", "Double"},
        {"i=2258", "CurrentTime", "DateTime"},  // as browse lists it: does not parse
        {server.text("Int32"), "Int32", "Int32"},
        {server.text("Missing"), "Missing", "Double"},
        {server.text("String"), "String", "String"},
    };

    auto values = run_task(pool, client.read_tags(tags));
    ASSERT_TRUE(values.ok()) << values.error();
    ASSERT_EQ(values->size(), tags.size());
    EXPECT_EQ((*values)[0].value, 3.5);
    EXPECT_EQ((*values)[1].value, nullptr);
    EXPECT_EQ((*values)[2].value, -42);
    EXPECT_EQ((*values)[3].value, nullptr);
    EXPECT_EQ((*values)[4].value, "hello");

    auto written = run_task(pool, client.write_tag(tags[2], value_of(-2147483648LL)));
    ASSERT_TRUE(written.ok()) << written.error();
    auto read_back = run_task(pool, client.read_tags({tags[2]}));
    ASSERT_TRUE(read_back.ok()) << read_back.error();
    EXPECT_EQ((*read_back)[0].value, -2147483648);

    auto read_only =
        run_task(pool, client.write_tag({server.text("ReadOnly"), "", "Double"}, value_of(9.0)));
    ASSERT_FALSE(read_only.ok());
    EXPECT_THAT(read_only.error(),
                AnyOf("Write rejected: BadNotWritable", "Write rejected: BadUserAccessDenied"));
    auto missing = run_task(pool, client.write_tag(tags[3], value_of(1.0)));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Write rejected: BadNodeIdUnknown");
}

TEST_F(OwnServerTest, ServerStoppedDuringSessionFailsTheNextRead) {
    auto server = std::make_unique<OwnServer>(pool);
    auto client = connected(*server);
    const std::vector<OpcUaNode> tags = {{server->text("Double"), "Double", "Double"}};
    ASSERT_TRUE(run_task(pool, client.read_tags(tags)).ok());

    server.reset();

    auto values = run_task(pool, client.read_tags(tags), 30s);
    ASSERT_FALSE(values.ok());
    EXPECT_THAT(values.error(), StartsWith("Read failed: Bad"));
}

TEST_F(OwnServerTest, ReleasedClientsCloseTheirSessions) {
    OwnServer server(pool);
    auto wait_for_sessions = [&](std::size_t expected) {
        qv_test::eventually([&] { return server.session_count() == expected; }, 5s, 50ms);
        return server.session_count();
    };
    auto first = connected(server);
    {
        auto second = connected(server);
        EXPECT_EQ(wait_for_sessions(2), 2u);
    }
    EXPECT_EQ(wait_for_sessions(1), 1u);
    first.disconnect();
    EXPECT_EQ(wait_for_sessions(0), 0u);
}

}  // namespace
