// Smoke test of the core against an independent peer: a node-opcua server
// (tests/interop/core/server.js). Handshake, OpenSecureChannel, GetEndpoints, FindServers, a
// service refused with a ServiceFault, CloseSecureChannel.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qv_test/node_process.hpp"
#include "qv_test/wait.hpp"
#include "uastack/status_codes.hpp"
#include "uastack/transport/connection.hpp"

namespace uastack::transport {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

// Sends one request as MSG and decodes the answer.
Task<runtime::Result<AnyMessage, StatusCode>> call(Connection& connection,
                                                   const AnyMessage& request) {
    // The id from next_request_id goes on the outgoing MSG and is compared with the reply's id
    // below. That comparison is the only way this helper pairs an answer with its request, so it
    // expects one request in flight at a time.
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
    // A reply to some other request fails the call with BadUnknownResponse rather than being kept
    // for later, since this helper holds no table of pending requests.
    if (reply->request_id != request_id) {
        co_return runtime::Err(status::BadUnknownResponse);
    }
    // The reassembled body is decoded with the limits the connection reports, and a decode failure
    // becomes the error of this call.
    co_return decode_message(reply->body, connection.decode_limits());
}

// Builds the request header for each call below. The handle is echoed in the response header, and
// the GetEndpoints check reads it back as 1. timeout_hint is the OPC UA hint in milliseconds, here
// ten seconds.
RequestHeader header(uint32_t handle) {
    RequestHeader h;
    h.timestamp = DateTime::now();
    h.request_handle = handle;
    h.timeout_hint = 10'000;
    return h;
}

// Runs the whole exchange and returns "ok" or a text naming the first step that failed. The test
// then needs only one string comparison, and a failure says where the exchange stopped.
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
    // A zero channel or token id counts as a failed open, even when open_secure_channel itself
    // reported success.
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
    // The first endpoint must offer policy None in mode None, at a URL holding "/core" because the
    // test connects to peer.url("/core"). It must also name an application URI and some identity
    // token, and the handle check ties the response to request header 1.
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
    // get_if is reached only when the call succeeded. Otherwise the pointer stays null, and the
    // single check below reports either failure.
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
    // Attribute id 13 is the Value attribute in OPC UA. The value itself does not matter; what
    // matters is that a service needing a session is refused.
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
    // The same GetEndpoints request goes out again with a fresh handle, to show messages still
    // pass once the renewed token is in use.
    get_endpoints.request_header = header(4);
    auto again = co_await call(connection, get_endpoints);
    if (!again || !std::holds_alternative<GetEndpointsResponse>(*again)) {
        co_return "GetEndpoints after renewal failed";
    }

    co_await close_secure_channel(connection);
    co_return "ok";
}

TEST(CoreInteropTest, NodeOpcuaServerHandshakeChannelAndDiscovery) {
    // Starts the node-opcua server script. An empty error() means it came up and its URL can be
    // asked for.
    qv_test::NodeServer peer("core/server.js", {"0"});
    ASSERT_EQ(peer.error(), "");
    runtime::ThreadPool pool(2);
    // The exchange runs on a two-thread pool, with a 30-second limit passed to run_task.
    EXPECT_EQ(qv_test::run_task(pool, talk_to(peer.url("/core")), 30s), "ok");
}

}  // namespace
}  // namespace uastack::transport
