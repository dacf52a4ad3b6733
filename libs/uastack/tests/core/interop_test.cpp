// Smoke test of the core against an independent peer: a node-opcua server
// (tests/interop/core/server.js). Handshake, OpenSecureChannel, GetEndpoints, FindServers, a
// service refused with a ServiceFault, CloseSecureChannel.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "uastack/status_codes.hpp"
#include "uastack/transport/connection.hpp"

namespace uastack::transport {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

// `node server.js 0` as a child; it prints "READY <port>" and ends when its stdin closes.
class NodePeer {
  public:
    ~NodePeer() { stop(); }

    std::string start(const std::string& dir) {
        int out_pipe[2];
        int in_pipe[2];
        if (pipe(out_pipe) != 0 || pipe(in_pipe) != 0) {
            return "pipe failed";
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in_pipe[0], 0);
            dup2(out_pipe[1], 1);
            if (std::getenv("UASTACK_TEST_SERVER_LOG") == nullptr) {
                int null_fd = open("/dev/null", O_WRONLY);
                dup2(null_fd, 2);
            }
            close(out_pipe[0]);
            close(in_pipe[1]);
            if (chdir(dir.c_str()) != 0) {
                _exit(127);
            }
            execlp("node", "node", "server.js", "0", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out_pipe[1]);
        close(in_pipe[0]);
        out_fd_ = out_pipe[0];
        in_fd_ = in_pipe[1];
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{out_fd_, POLLIN, 0};
            if (poll(&pfd, 1, 200) <= 0) {
                continue;
            }
            char c;
            if (read(out_fd_, &c, 1) != 1) {
                return "node server ended before it was ready (node and tests/interop/node_modules "
                       "are needed)";
            }
            if (c != '\n') {
                line.push_back(c);
            } else if (line.rfind("READY ", 0) == 0) {
                port_ = static_cast<uint16_t>(std::stoi(line.substr(6)));
                return {};
            } else {
                line.clear();
            }
        }
        return "node server not ready within 60 s";
    }

    void stop() {
        if (pid_ <= 0) {
            return;
        }
        close(in_fd_);
        close(out_fd_);
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    uint16_t port_ = 0;
};

// Sends one request as MSG and decodes the answer.
Task<runtime::Result<AnyMessage, StatusCode>> call(Connection& connection,
                                                   const AnyMessage& request) {
    uint32_t request_id = connection.next_request_id();
    if (auto s = co_await connection.write_message(MessageType::Message, request_id,
                                                   encode_message(request));
        s.is_bad()) {
        co_return runtime::Err(s);
    }
    auto reply = co_await connection.read_message();
    if (!reply) {
        co_return runtime::Err(reply.error());
    }
    if (reply->request_id != request_id) {
        co_return runtime::Err(status::BadUnknownResponse);
    }
    co_return decode_message(reply->body, connection.decode_limits());
}

RequestHeader header(uint32_t handle) {
    RequestHeader h;
    h.timestamp = DateTime::now();
    h.request_handle = handle;
    h.timeout_hint = 10'000;
    return h;
}

Task<std::string> talk_to(std::string url) {
    auto connected = co_await Connection::connect(url);
    if (!connected) {
        co_return "connect: " + connected.error().diagnostic();
    }
    Connection& connection = **connected;
    ClientSecureChannel channel;
    auto opened =
        co_await open_secure_channel(connection, channel, SecurityTokenRequestType::Issue, 60'000);
    if (!opened) {
        co_return "open: " + opened.error().diagnostic();
    }
    if (channel.channel_id() == 0 || channel.token_id() == 0) {
        co_return "no channel id or token id";
    }

    GetEndpointsRequest get_endpoints;
    get_endpoints.request_header = header(1);
    get_endpoints.endpoint_url = url;
    auto endpoints = co_await call(connection, get_endpoints);
    if (!endpoints) {
        co_return "GetEndpoints: " + endpoints.error().diagnostic();
    }
    auto* endpoints_response = std::get_if<GetEndpointsResponse>(&*endpoints);
    if (endpoints_response == nullptr || endpoints_response->endpoints.empty()) {
        co_return "GetEndpoints: no endpoints";
    }
    const auto& endpoint = endpoints_response->endpoints.front();
    if (endpoint.security_policy_uri.str() != kSecurityPolicyNone ||
        endpoint.security_mode != MessageSecurityMode::None ||
        endpoint.endpoint_url.str().find("/core") == std::string::npos ||
        endpoint.server.application_uri.is_null() || endpoint.user_identity_tokens.empty() ||
        endpoints_response->response_header.request_handle != 1) {
        co_return "GetEndpoints: unexpected endpoint " + endpoint.endpoint_url.str();
    }

    FindServersRequest find_servers;
    find_servers.request_header = header(2);
    find_servers.endpoint_url = url;
    auto servers = co_await call(connection, find_servers);
    auto* servers_response = servers ? std::get_if<FindServersResponse>(&*servers) : nullptr;
    if (servers_response == nullptr || servers_response->servers.empty() ||
        servers_response->servers.front().application_name.text.str().empty()) {
        co_return "FindServers: no servers";
    }

    // A Read without a session is refused with a ServiceFault.
    ReadRequest read;
    read.request_header = header(3);
    ReadValueId item;
    item.node_id = NodeId(0, 2258u);  // Server_ServerStatus_CurrentTime
    item.attribute_id = 13;
    read.nodes_to_read.push_back(item);
    auto refused = co_await call(connection, read);
    auto* fault = refused ? std::get_if<ServiceFault>(&*refused) : nullptr;
    if (fault == nullptr || !fault->response_header.service_result.is_bad()) {
        co_return "Read without session: no ServiceFault";
    }

    // Renewing the token keeps the channel.
    auto renewed =
        co_await open_secure_channel(connection, channel, SecurityTokenRequestType::Renew, 60'000);
    if (!renewed) {
        co_return "renew: " + renewed.error().diagnostic();
    }
    get_endpoints.request_header = header(4);
    auto again = co_await call(connection, get_endpoints);
    if (!again || !std::holds_alternative<GetEndpointsResponse>(*again)) {
        co_return "GetEndpoints after renewal failed";
    }

    co_await close_secure_channel(connection);
    co_return "ok";
}

TEST(CoreInteropTest, NodeOpcuaServerHandshakeChannelAndDiscovery) {
    NodePeer peer;
    auto started = peer.start(std::string(QV_INTEROP_DIR) + "/core");
    ASSERT_EQ(started, "");
    runtime::ThreadPool pool(2);
    std::string url = "opc.tcp://127.0.0.1:" + std::to_string(peer.port()) + "/core";
    auto result = boost::asio::co_spawn(pool.executor(), talk_to(url), boost::asio::use_future);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), "ok");
}

}  // namespace
}  // namespace uastack::transport
