/*
 * Starts a uastack server for tests and keeps it running until destruction. The constructor takes
 * a listener executor from the pool, optionally sets aside a second one, builds the server from
 * the settings, fills the "interop" address space, binds an acceptor to a free IPv4 port and runs
 * the server on the listener. stop() cancels through the handle and polls the run task; the
 * destructor calls it. When the build fails, error() holds why, the handle stays empty and port()
 * stays 0.
 */
#pragma once

// A uastack server with a few variables, running on its own thread pool on a free port.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include "qv_test/wait.hpp"
#include "runtime/executor.hpp"
#include "uastack/node_ids.hpp"
#include "uastack/server/server.hpp"

namespace uastack::server::testing {

// Declares one endpoint "none" that accepts anonymous and user-name tokens, the "interop" node
// manager under "urn:interop" (which the constructor and populate() both expect), and one user for
// user-name logins.
inline ServerSettings interop_settings() {
    ServerSettings settings;
    settings.application_name = "Interop Server";
    settings.application_uri = "urn:interop-server";
    settings.port = 0;
    EndpointSettings endpoint;
    endpoint.id = "none";
    endpoint.user_token_policy_ids = {kAnonymousPolicyId, kUserNamePolicyId};
    settings.endpoints.push_back(endpoint);
    settings.node_managers.push_back({"interop", "urn:interop"});
    settings.users.push_back({"operator", "pa55word"});
    return settings;
}

// Whether the server keeps one thread of its pool free of outside peers, as the application
// does for its own work (ServerSettings::reserved_executor).
enum class Reserve { None, OneThread };

class RunningServer {
  public:
    explicit RunningServer(ServerSettings settings = interop_settings(), std::size_t threads = 4,
                           Reserve reserve = Reserve::None)
        : pool_(threads) {
        // The listener is taken first so that the reserved executor is picked apart from it, which
        // keeps the accept loop off the reserved thread.
        const auto listener = pool_.next_executor();
        if (reserve == Reserve::OneThread) {
            reserved_ = pool_.next_executor_except(listener);
            settings.reserved_executor = reserved_;
        }
        auto built = Server::build(std::move(settings));
        if (!built) {
            error_ = built.error();
            // Returning here leaves handle_ empty, so stop() and the destructor do nothing.
            return;
        }
        handle_ = built->handle;
        // Dereferenced unchecked: the settings must declare a node manager for "urn:interop".
        namespace_index_ = *handle_->namespace_index("urn:interop");
        populate();
        boost::asio::ip::tcp::acceptor acceptor(listener);
        // Port 0 lets the system choose a free port, which is read back after bind.
        boost::asio::ip::tcp::endpoint any(boost::asio::ip::tcp::v4(), 0);
        acceptor.open(any.protocol());
        acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
        acceptor.bind(any);
        acceptor.listen();
        port_ = acceptor.local_endpoint().port();
        // The task handle is kept so that stop() and finished() can tell when the run ends.
        task_ = runtime::spawn_with_handle(listener, built->server.run(std::move(acceptor)));
    }

    ~RunningServer() { stop(); }

    // Cancels the server and waits (bounded) for its run task to end.
    bool stop() {
        if (!handle_) {
            return true;
        }
        handle_->cancel();
        // False when the run task has not ended within five seconds of the cancel.
        return qv_test::eventually([this] { return task_.finished(); }, std::chrono::seconds(5));
    }

    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_; }
    ServerHandle& handle() { return *handle_; }
    std::uint16_t ns() const { return namespace_index_; }
    bool finished() const { return task_.finished(); }
    runtime::ThreadPool& pool() { return pool_; }
    // The thread kept free of outside peers (Reserve::OneThread), else none.
    const boost::asio::any_io_executor& reserved_executor() const { return reserved_; }

  private:
    void populate() {
        // The write access held by `space` covers every insert below.
        auto space = handle_->simple_node_manager("interop")->address_space()->write();
        auto add = [&](const std::string& name, std::uint32_t type, Variant value,
                       std::uint8_t level) {
            space->insert_variable(VariableBuilder(NodeId::string(namespace_index_, name),
                                                   QualifiedName(namespace_index_, name),
                                                   LocalizedText::from_text(name))
                                       .data_type(NodeId::numeric(type))
                                       .value(std::move(value))
                                       .access_level(level)
                                       .user_access_level(level)
                                       .build());
            // Each variable is organized under ObjectsFolder, so a Browse of Objects finds these
            // four.
            space->insert_reference(NodeId::numeric(id::ObjectsFolder),
                                    NodeId::numeric(id::Organizes),
                                    NodeId::string(namespace_index_, name));
        };
        constexpr std::uint8_t rw = access::CurrentRead | access::CurrentWrite;
        add("Temperature", id::Double, 21.5, rw);
        add("Setpoint", id::Double, 0.0, rw);
        // Only readable, for tests that expect a write to be refused.
        add("Limit", id::Double, 100.0, access::CurrentRead);
        add("Label", id::String, Variant("reactor"), rw);
        // Not below Objects: the benchmark's sixteen values.
        for (int i = 0; i < 16; ++i) {
            // Bench0 through Bench15 hold 0.0 through 15.0 and get no access level of their own.
            std::string name = "Bench" + std::to_string(i);
            space->insert_variable(VariableBuilder(NodeId::string(namespace_index_, name),
                                                   QualifiedName(namespace_index_, name),
                                                   LocalizedText::from_text(name))
                                       .data_type(NodeId::numeric(id::Double))
                                       .value(static_cast<double>(i))
                                       .build());
        }
    }

    runtime::ThreadPool pool_;
    boost::asio::any_io_executor reserved_;
    // Empty when the build failed.
    std::optional<ServerHandle> handle_;
    std::string error_;
    std::uint16_t port_ = 0;
    std::uint16_t namespace_index_ = 0;
    runtime::TaskHandle task_;
};

}  // namespace uastack::server::testing
