#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/executor.hpp"
#include "runtime/result.hpp"
#include "uastack/messages.hpp"
#include "uastack/server/address_space.hpp"
#include "uastack/transport/chunking.hpp"
#include "uastack/transport/own_clients.hpp"
#include "uastack/types.hpp"

namespace uastack::server {

using transport::kSecurityPolicyNone;
// User-token policy ids an endpoint may offer.
inline constexpr const char* kAnonymousPolicyId = "ANONYMOUS";
inline constexpr const char* kUserNamePolicyId = "USERNAME";

struct EndpointSettings {
    std::string id;          // unique among the server's endpoints
    std::string path = "/";  // appended to "opc.tcp://<host_name>:<port>"
    std::string security_policy_uri = kSecurityPolicyNone;
    MessageSecurityMode security_mode = MessageSecurityMode::None;
    std::vector<std::string> user_token_policy_ids{kAnonymousPolicyId};
};

// A simple in-memory node manager for one namespace.
struct NodeManagerSettings {
    std::string name;
    std::string namespace_uri;
};

// A user the USERNAME token policy accepts. The password is compared, never logged.
struct UserCredentials {
    std::string user_name;
    std::string password;
};

// What keeps the server alive under load or abuse. What passes a limit is refused with its
// status and logged once.
struct ServerLimits {
    // Outside connections; the application's own clients are not counted. With all taken, one
    // that is closing, or else one whose secure channel holds no activated session, makes room
    // for a newcomer: from the host holding the most such connections, the one that has waited
    // longest in its step of the handshake.
    std::size_t max_connections = 64;
    // With all taken, a session without a channel makes room, or else the least recently used
    // session of the outside channel holding the most, while it holds more than
    // sessions_kept_per_channel (at least 1). The application's own client gets its session even
    // beyond the limit, and its sessions never make room.
    std::size_t max_sessions = 64;
    std::size_t sessions_kept_per_channel = 1;
    std::chrono::milliseconds hello_timeout{5000};
    // Upper bound of the session time-out a client may ask for.
    std::chrono::milliseconds max_session_timeout{60 * 60 * 1000};
    std::chrono::milliseconds min_session_timeout{1000};
    // A session not activated within this time is closed, whatever time-out it asked for:
    // unactivated sessions count toward max_sessions, so abandoned ones must not hold slots.
    std::chrono::milliseconds session_activation_timeout{10000};
    // Operations per request of each service; a request with more is refused with
    // BadTooManyOperations. Published in the Server object's OperationLimits, from which clients
    // such as node-opcua split their requests. BrowseNext's continuation points count against
    // max_nodes_per_browse (what the published MaxNodesPerBrowse means), UnregisterNodes' nodes
    // against max_nodes_per_register_nodes.
    std::size_t max_nodes_per_read = 1000;
    std::size_t max_nodes_per_write = 1000;
    std::size_t max_nodes_per_browse = 1000;
    std::size_t max_nodes_per_translate = 100;
    std::size_t max_nodes_per_register_nodes = 1000;
    // Elements of one TranslateBrowsePaths path: each may walk every reference of the address
    // space, so a longer path's result is BadTooManyOperations before any of it is walked.
    std::size_t max_relative_path_elements = 32;
    std::size_t max_browse_continuation_points = 16;  // per session
    std::uint32_t receive_buffer_size = 65535;
    // The largest message body taken from a peer and sent to one, whatever larger size (or
    // none) the peer announces; a longer answer is refused with BadResponseTooLarge.
    std::uint32_t max_message_size = 16 * 1024 * 1024;
    std::uint32_t max_chunk_count = 512;
    // A silent channel is closed at its token's lifetime plus a quarter; this bounds how long
    // it holds a connection slot.
    std::uint32_t max_secure_channel_lifetime_ms = 10 * 60 * 1000;
    // The bytes held for all peers together: messages not yet received whole, answers being
    // built or waiting to be sent. What would pass it waits or is refused; each connection may
    // still hold 64 KiB beyond it, so that ordinary requests always pass.
    std::size_t max_peer_memory = 256 * 1024 * 1024;
};

struct ServerSettings {
    std::string application_name;
    std::string application_uri;
    std::optional<std::string> product_uri;
    std::string host_name = "localhost";
    std::uint16_t port = 4840;
    std::vector<std::string> discovery_urls;
    std::vector<EndpointSettings> endpoints;
    std::string pki_dir;
    bool trust_client_certs = false;
    bool create_self_signed_cert = false;
    std::vector<NodeManagerSettings> node_managers;
    std::vector<UserCredentials> users;
    ServerLimits limits;
    // Where connections run. One of the application's own clients (recorded in `own_clients`)
    // is served on its client's thread; every other peer on the pool's threads in turn, never on
    // `reserved_executor`, the thread the application keeps for its own work.
    std::shared_ptr<transport::OwnClients> own_clients;
    boost::asio::any_io_executor reserved_executor;
};

// A node manager: a named part of the address space serving one namespace.
class NodeManager {
  public:
    NodeManager(std::string name, std::string namespace_uri, std::uint16_t namespace_index,
                SharedAddressSpace address_space);
    virtual ~NodeManager() = default;

    const std::string& name() const { return name_; }
    const std::string& namespace_uri() const { return namespace_uri_; }
    std::uint16_t namespace_index() const { return namespace_index_; }
    // The address space the node manager's nodes live in (shared by all node managers of the
    // server, so references between namespaces need no special care).
    SharedAddressSpace address_space() const { return address_space_; }

  private:
    std::string name_;
    std::string namespace_uri_;
    std::uint16_t namespace_index_;
    SharedAddressSpace address_space_;
};

// Namespace 0: the standard folders, types and the Server object.
class CoreNodeManager : public NodeManager {
  public:
    using NodeManager::NodeManager;
};

// Nodes the application inserts into the address space; served without callbacks.
class SimpleNodeManager : public NodeManager {
  public:
    using NodeManager::NodeManager;
};

namespace detail {
class ServerState;
}

// A copyable handle of a built server.
class ServerHandle {
  public:
    // The simple node manager registered under `name`, or null.
    std::shared_ptr<SimpleNodeManager> simple_node_manager(const std::string& name) const;
    std::shared_ptr<CoreNodeManager> core_node_manager() const;
    std::optional<std::uint16_t> namespace_index(const std::string& uri) const;
    SharedAddressSpace address_space() const;
    // Asks the running server to stop: it closes its listener and connections and run() ends.
    void cancel();
    // Cancels, and finishes once the listener is closed, so that the port can be bound again;
    // the connections close after. At once for a server that was never run.
    runtime::Task<void> stop();
    bool is_cancelled() const;

    // Counters for tests and diagnostics.
    std::size_t connection_count() const;
    std::size_t session_count() const;
    // The most answer bytes one connection has held unsent at once.
    std::size_t largest_unsent_answers() const;
    // The bytes held for peers now, and the most held at once (see max_peer_memory).
    std::size_t peer_memory_held() const;
    std::size_t peer_memory_peak() const;

  private:
    friend class Server;
    explicit ServerHandle(std::shared_ptr<detail::ServerState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ServerState> state_;
};

struct BuiltServer;

class Server {
  public:
    // Checks the settings and prepares the address space; nothing is bound or started.
    static runtime::Result<BuiltServer, std::string> build(ServerSettings settings);

    Server(Server&&) noexcept = default;
    Server& operator=(Server&&) noexcept = default;
    ~Server();

    ServerHandle handle() const { return ServerHandle(state_); }

    // Serves on an acceptor that is already bound and listening until cancel() is requested;
    // then closes the acceptor and every connection.
    runtime::Task<void> run(boost::asio::ip::tcp::acceptor acceptor);

  private:
    explicit Server(std::shared_ptr<detail::ServerState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ServerState> state_;
};

struct BuiltServer {
    Server server;
    ServerHandle handle;
};

}  // namespace uastack::server
