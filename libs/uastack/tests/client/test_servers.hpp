/*
 * Servers the client tests run against, behind one TestServer interface. NodeOpcuaServer starts a
 * server script in a node process through qv_test::NodeServer. OurServer builds this stack's
 * Server in-process, fills its address space with the test variables and serves it on a 2-thread
 * pool. make_test_server picks one by name: "uastack" gives OurServer and any other name gives the
 * node server. start must come before url and test_namespace give real answers. kill_now and the
 * destructor stop the server.
 */
#pragma once

// The servers the client is tested against: node-opcua (an independent implementation, run by
// node) and our own stack's server, both with the same variables:
//   Objects/Temperature (Double 21.5), Counter (Int32 7), Label (String "hello"),
//   ReadOnly (Double 3.5, not writable), Bench0..Bench15 (Double i),
//   Objects/Plant (folder)/Pressure (Double 1.25); user "user1" with password "pass1".

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv_test/node_process.hpp"
#include "runtime/executor.hpp"
#include "uastack/node_ids.hpp"
#include "uastack/server/server.hpp"

namespace uastack_test {

// Common interface of the servers the client is tested against.
class TestServer {
  public:
    virtual ~TestServer() = default;
    // Empty on success, else why the server did not start.
    virtual std::string start() = 0;
    // Endpoint URL a client connects to. It is only meaningful after a successful start.
    virtual std::string url() const = 0;
    // The server goes away at once, as in a crash.
    virtual void kill_now() = 0;
    // Namespace of the test variables.
    virtual uint16_t test_namespace() const = 0;
    // Sessions the server holds; -1 when it cannot tell.
    virtual long session_count() const { return -1; }
};

// Runs a server script in a separate node process.
class NodeOpcuaServer final : public TestServer {
  public:
    std::string start() override {
        // Each start constructs a new NodeServer in place, replacing an earlier one.
        server_.emplace("client/server.js", std::vector<std::string>{"0"});
        return server_->error();
    }
    // Empty before start; afterwards the process's URL with the path "/test".
    std::string url() const override { return server_ ? server_->url("/test") : std::string(); }
    void kill_now() override {
        if (server_) {
            // Kills the process at once instead of stopping it in an orderly way.
            server_->process().kill();
        }
    }
    // The node server's test variables are in namespace 1.
    uint16_t test_namespace() const override { return 1; }

  private:
    std::optional<qv_test::NodeServer> server_;
};

// This stack's own server, run in-process on its own thread pool. `port` 0 lets the system pick a
// free port.
class OurServer final : public TestServer {
  public:
    explicit OurServer(uint16_t port = 0) : port_(port) {}
    // Cancels first, then waits at most 500 × 10 ms = 5 s for the run task to end, and only if the
    // server was started. The pool is shut down only after that wait.
    ~OurServer() override {
        kill_now();
        for (int i = 0; i < 500 && server_ && !run_.finished(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pool_.shutdown();
    }

    std::string start() override {
        using namespace uastack;
        using namespace uastack::server;
        ServerSettings settings;
        settings.application_name = "Client Test Server";
        settings.application_uri = "urn:quorvane-client-test-server";
        settings.host_name = "127.0.0.1";
        // Left at 0 because the acceptor bound below fixes the listening port.
        settings.port = 0;
        // One endpoint without security that accepts both anonymous and user-name logins.
        settings.endpoints = {EndpointSettings{"none",
                                               "/test",
                                               kSecurityPolicyNone,
                                               MessageSecurityMode::None,
                                               {kAnonymousPolicyId, kUserNamePolicyId}}};
        settings.node_managers = {{"test", kNamespaceUri}};
        settings.users = {{"user1", "pass1"}};
        auto built = Server::build(settings);
        if (!built) {
            return "server build failed: " + built.error();
        }
        handle_ = built->handle;
        // Looks up the namespace index by URI and dereferences it without checking. The server was
        // built with this URI in its node managers.
        ns_ = *handle_->namespace_index(kNamespaceUri);
        // The variables are added before the server starts serving, so the first client already
        // sees them.
        populate(*handle_->address_space());

        boost::asio::ip::tcp::acceptor acceptor(
            pool_.executor(), {boost::asio::ip::make_address("127.0.0.1"), port_});
        port_ = acceptor.local_endpoint().port();
        server_ = std::make_unique<Server>(std::move(built->server));
        // The acceptor is moved into the run task, and the handle is kept so the destructor can
        // wait for that task.
        run_ = runtime::spawn_with_handle(pool_.executor(), server_->run(std::move(acceptor)));
        return {};
    }
    std::string url() const override {
        return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/test";
    }
    void kill_now() override {
        // A no-op before a successful start.
        if (handle_) {
            handle_->cancel();
        }
    }
    uint16_t test_namespace() const override { return ns_; }
    long session_count() const override {
        // -1 until the server has been built.
        return handle_ ? static_cast<long>(handle_->session_count()) : -1;
    }

  private:
    static constexpr const char* kNamespaceUri = "urn:quorvane-client-test";

    // Holds the address space's write lock while every node and reference is inserted.
    void populate(uastack::server::LockedAddressSpace& locked) {
        using namespace uastack;
        using namespace uastack::server;
        auto space = locked.write();
        const NodeId objects = NodeId::numeric(id::ObjectsFolder);
        const NodeId organizes = NodeId::numeric(id::Organizes);
        // Adds a variable named `name` under `parent` with a string NodeId in the test namespace.
        // The variable is organized under its parent and typed as BaseDataVariableType. A
        // read-only variable gets the same read-only level for both access levels.
        auto add = [&](const NodeId& parent, const std::string& name, uint32_t type, Variant value,
                       bool writable) {
            const uint8_t level =
                writable ? access::CurrentRead | access::CurrentWrite : access::CurrentRead;
            NodeId node = NodeId::string(ns_, name);
            space->insert_variable(
                VariableBuilder(node, QualifiedName(ns_, name), LocalizedText::from_text(name))
                    .data_type(NodeId::numeric(type))
                    .value(std::move(value))
                    .access_level(level)
                    .user_access_level(level)
                    .build());
            space->insert_reference(parent, organizes, node);
            space->insert_reference(node, NodeId::numeric(id::HasTypeDefinition),
                                    NodeId::numeric(id::BaseDataVariableType));
        };
        add(objects, "Temperature", id::Double, Variant(21.5), true);
        add(objects, "Counter", id::Int32, Variant(int32_t{7}), true);
        add(objects, "Label", id::String, Variant("hello"), true);
        add(objects, "ReadOnly", id::Double, Variant(3.5), false);
        // Bench0 to Bench15 hold 0.0 to 15.0.
        for (int i = 0; i < 16; ++i) {
            add(objects, "Bench" + std::to_string(i), id::Double, Variant(double(i)), true);
        }
        // Plant is an Object typed as FolderType, and Pressure is added under it.
        const NodeId plant = NodeId::string(ns_, "Plant");
        space->insert(std::make_unique<Object>(plant, QualifiedName(ns_, "Plant"),
                                               LocalizedText::from_text("Plant")));
        space->insert_reference(objects, organizes, plant);
        space->insert_reference(plant, NodeId::numeric(id::HasTypeDefinition),
                                NodeId::numeric(id::FolderType));
        add(plant, "Pressure", id::Double, Variant(1.25), true);
    }

    // Declared first, so it is destroyed after the server, handle and task that use its executor.
    runtime::ThreadPool pool_{2};
    // Empty until start has built the server.
    std::optional<uastack::server::ServerHandle> handle_;
    std::unique_ptr<uastack::server::Server> server_;
    runtime::TaskHandle run_;
    uint16_t port_ = 0;
    uint16_t ns_ = 0;
};

// Any name other than "uastack", including an empty one, gives the node server.
inline std::unique_ptr<TestServer> make_test_server(const std::string& kind) {
    if (kind == "uastack") {
        return std::make_unique<OurServer>();
    }
    return std::make_unique<NodeOpcuaServer>();
}

}  // namespace uastack_test
