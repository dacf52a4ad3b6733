/*
 * Connects to an OPC UA server and runs browse, read and write calls on the resulting session.
 * Connect builds a short-lived client, makes a session without security, spawns the session's
 * event loop and waits up to kConnectWait for its first connection report; only after that does it
 * replace the stored session, event-loop handle and config. The static *_on methods take a session
 * handle by value, so callers can run them without the connector object, and the member forms pass
 * the stored session. Failures come back as texts, and read also reports whether the session is
 * gone.
 */
#include "zq_opcua/opcua_client.hpp"

#include "text.hpp"

#include <runtime/timeout.hpp>
#include <uastack/client/client.hpp>
#include <uastack/node_ids.hpp>
#include <uastack/status_codes.hpp>
#include <zq_opcua/own_clients.hpp>
#include <zq_opcua/pki_dir.hpp>

#include <cstdio>
#include <utility>

namespace zq_opcua::opcua_client {

namespace {

using runtime::Err;
namespace ua = uastack;
namespace uac = uastack::client;

constexpr uint32_t kValueAttribute = static_cast<uint32_t>(ua::AttributeId::Value);
constexpr uint32_t kDataTypeAttribute = static_cast<uint32_t>(ua::AttributeId::DataType);
// Node class bit 2 stands for Variable, so browse lists variables only.
constexpr uint32_t kVariableNodeClassMask = 2;
// 63 sets all six bits of the browse result mask, asking for every field of each reference.
constexpr uint32_t kAllBrowseResultFields = 63;
// The upper bound on references returned for the one browsed node.
constexpr uint32_t kMaxReferencesPerNode = 1000;

// One diagnostic line on standard error, written in one piece so that lines of concurrent
// tasks do not interleave.
void log_line(std::string_view text) {
    std::string line = "[OPCUA-CLIENT] ";
    line.append(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// A user-name identity needs a user name that is not empty and a password, which may be empty;
// everything else is anonymous (the page sends both fields, empty when the user left them so).
uac::Identity identity_for(const OpcUaConfig& config) {
    if (config.username && !config.username->empty() && config.password) {
        return uac::Identity::user_name(*config.username, *config.password);
    }
    return uac::Identity::anonymous();
}

uac::ClientSettings client_settings() {
    uac::ClientSettings settings;
    settings.application_name = "Quorvane Client";
    settings.application_uri = "urn:quorvane-client";
    settings.pki_dir = client_pki_dir();
    settings.create_sample_keypair = false;
    settings.trust_server_certs = true;
    settings.session_retry_limit = 0;
    settings.own_clients = own_clients();
    return settings;
}

// The failures after which the session cannot carry another call: it was closed, its connection
// or secure channel is gone, or the server no longer knows it. The session's own state covers
// the rest (e.g. a time-out after which its keep-alive found the server gone).
constexpr ua::StatusCode kSessionGone[] = {
    ua::status::BadConnectionClosed,       ua::status::BadNotConnected,
    ua::status::BadSessionClosed,          ua::status::BadSessionIdInvalid,
    ua::status::BadSessionNotActivated,    ua::status::BadSecureChannelClosed,
    ua::status::BadSecureChannelIdInvalid, ua::status::BadSecureChannelTokenUnknown,
};

// A failure code in the list marks the session gone outright; for any other code the session's
// state decides, so for example a time-out counts as gone only if the session has already Ended.
bool session_gone(const uac::Session& session, ua::StatusCode failure) {
    for (ua::StatusCode code : kSessionGone) {
        if (failure.same_code(code)) {
            return true;
        }
    }
    return session.state() == uac::SessionState::Ended;
}

// Waits for the session's first connection report. Holds its own handle of the session, so
// that after a time-out the wait can go on detached without outliving the session.
runtime::Task<bool> wait_for_connection(std::shared_ptr<uac::Session> session) {
    co_return co_await session->wait_for_connection();
}

}  // namespace

std::string client_pki_dir() {
    return pki_dir::in_temp_folder(OpcUaProtocolClient::kPkiFolderName,
                                   OpcUaProtocolClient::kFallbackPkiDir);
}

// Each failure returns before any member is touched, so a failed reconnect leaves the previous
// session, event loop and config in place.
runtime::Task<runtime::Result<void, std::string>> OpcUaProtocolClient::connect(OpcUaConfig config) {
    auto identity = identity_for(config);
    log_line("Connecting to " + config.endpoint_url);

    // The client object lives only for this call; the session keeps what it needs.
    std::optional<uac::Client> client;
    {
        // A build failure carries a list of complaints, joined by quoted_list into one message.
        auto built = uac::Client::build(client_settings());
        if (!built) {
            auto complaints = detail::quoted_list(built.error());
            log_line("Failed to create client: " + complaints);
            co_return Err("Failed to create client: " + complaints);
        }
        client.emplace(std::move(built).value());
    }
    log_line("Client created, building session...");

    uac::EndpointSpec endpoint;
    endpoint.url = config.endpoint_url;
    // The endpoint is always requested with the None policy and mode.
    endpoint.security_policy_uri = ua::transport::kSecurityPolicyNone;
    endpoint.mode = ua::MessageSecurityMode::None;
    auto made = client->new_session(std::move(endpoint), std::move(identity));
    // The client is dropped as soon as the session is made, whether or not that succeeded.
    client.reset();
    if (!made) {
        log_line("Failed to build session: " + made.error());
        co_return Err("Failed to create session: " + made.error());
    }
    auto session = std::move(made->session);
    log_line("Session built, spawning event loop...");

    auto executor = co_await runtime::asio::this_coro::executor;
    // The event loop is spawned before the wait so that the session can make progress while
    // connect waits for its report; its handle is stored so that disconnect can drop it.
    auto event_loop = runtime::spawn_with_handle(executor, std::move(made->event_loop));
    log_line("Event loop spawned, waiting for connection (5s timeout)...");

    // No result means the wait ran past kConnectWait, false means the session reported it could
    // not connect, and true means connected.
    auto connected = co_await runtime::with_timeout(wait_for_connection(session), kConnectWait);
    if (!connected) {
        log_line("Connection timeout after 5s");
        co_return Err(
            "Connection timeout after 5s \xE2\x80\x94 ensure server is running on the specified "
            "endpoint");
    }
    if (!*connected) {
        log_line("wait_for_connection returned false: session reported not connected");
        co_return Err("Connection failed \xE2\x80\x94 session reported not connected");
    }
    log_line("Connected successfully!");
    // A reconnect releases the previous session and event loop first, then stores the new ones.
    session_.reset();
    event_loop_handle_.reset();
    config_.reset();
    session_ = std::move(session);
    event_loop_handle_ = std::move(event_loop);
    config_ = std::move(config);
    co_return runtime::Result<void, std::string>{};
}

// Only the session and event-loop handles are dropped; config_ stays.
void OpcUaProtocolClient::disconnect() {
    session_.reset();
    event_loop_handle_.reset();
}

runtime::Task<runtime::Result<std::vector<OpcUaNode>, std::string>>
OpcUaProtocolClient::browse_nodes() const {
    co_return co_await browse_on(session_);
}

runtime::Task<runtime::Result<std::vector<OpcUaNode>, std::string>> OpcUaProtocolClient::browse_on(
    SessionHandle session) {
    // An empty handle means connect never succeeded or disconnect has run.
    if (!session) {
        co_return Err("Not connected");
    }
    ua::BrowseDescription objects;
    // Only one level below the Objects folder is browsed, along hierarchical references and their
    // subtypes; variables further down are not listed.
    objects.node_id = ua::NodeId::numeric(ua::id::ObjectsFolder);
    objects.browse_direction = ua::BrowseDirection::Forward;
    objects.reference_type_id = ua::NodeId::numeric(ua::id::HierarchicalReferences);
    objects.include_subtypes = true;
    objects.node_class_mask = kVariableNodeClassMask;
    objects.result_mask = kAllBrowseResultFields;
    // Named vectors, not braced lists: g++ 12 mishandles initializer lists inside co_await.
    std::vector<ua::BrowseDescription> nodes_to_browse(1, objects);
    auto browsed = co_await session->browse(std::move(nodes_to_browse), kMaxReferencesPerNode);
    if (!browsed) {
        co_return Err("Browse failed: " + browsed.error().name());
    }

    std::vector<OpcUaNode> nodes;
    for (const auto& result : *browsed) {
        for (const auto& reference : result.references) {
            const ua::NodeId& target = reference.node_id.node_id;
            if (target.is_ns0(0)) {
                continue;
            }
            ua::ReadValueId data_type_id;
            data_type_id.node_id = target;
            data_type_id.attribute_id = kDataTypeAttribute;
            std::vector<ua::ReadValueId> nodes_to_read(1, data_type_id);
            // One extra read per reference, each awaited in turn, so listing N variables costs N+1
            // round trips.
            auto read = co_await session->read(std::move(nodes_to_read),
                                               ua::TimestampsToReturn::Neither, 0);

            // The type stays "Unknown" when the read fails, returns nothing or carries no value,
            // or when the value is neither a NodeId nor an ExpandedNodeId; for an ExpandedNodeId
            // only its inner node id is looked up.
            std::string data_type = "Unknown";
            if (read && !read->empty() && read->front().value) {
                const ua::Variant& value = *read->front().value;
                if (auto* id = value.get_if<ua::NodeId>()) {
                    data_type = data_type_from_node_id(*id);
                } else if (auto* expanded = value.get_if<ua::ExpandedNodeId>()) {
                    data_type = data_type_from_node_id(expanded->node_id);
                }
            }
            // The id text and the browse name come from the server, so both pass through
            // json_safe_text to stay writable as JSON.
            nodes.push_back(OpcUaNode{detail::json_safe_text(ua::to_string(target)),
                                      detail::json_safe_text(reference.browse_name.name.str()),
                                      std::move(data_type)});
        }
    }
    co_return nodes;
}

// This member form keeps only the failure text and drops the session_gone flag.
runtime::Task<runtime::Result<std::vector<OpcUaValue>, std::string>> OpcUaProtocolClient::read_tags(
    const std::vector<OpcUaNode>& tags) const {
    auto values = co_await read_on(session_, tags);
    if (!values) {
        co_return Err(std::move(values).error().text);
    }
    co_return std::move(values).value();
}

runtime::Task<runtime::Result<std::vector<OpcUaValue>, ReadFailure>> OpcUaProtocolClient::read_on(
    SessionHandle session, std::vector<OpcUaNode> tags) {
    if (!session) {
        co_return Err(ReadFailure{"Not connected", true});
    }
    // One timestamp, taken before the request, is shared by every value in the answer.
    const uint64_t timestamp = now_ms();

    // Tags whose node id fails to parse are left out of the request but kept in the answer with a
    // null value; parsed records which tags were sent so results can be matched back in order.
    // With tags A, bad, C, two ids are sent, result 0 goes to A, bad gets null and result 1 goes
    // to C.
    std::vector<bool> parsed(tags.size(), false);
    std::vector<ua::ReadValueId> read_value_ids;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        auto node_id = parse_node_id(tags[i].node_id);
        if (!node_id) {
            continue;
        }
        parsed[i] = true;
        ua::ReadValueId entry;
        entry.node_id = std::move(node_id).value();
        entry.attribute_id = kValueAttribute;
        read_value_ids.push_back(std::move(entry));
    }

    std::vector<ua::DataValue> results;
    // When no tag parses, no request is sent and every value is null.
    if (!read_value_ids.empty()) {
        auto read =
            co_await session->read(std::move(read_value_ids), ua::TimestampsToReturn::Both, 0);
        if (!read) {
            co_return Err(ReadFailure{"Read failed: " + read.error().name(),
                                      session_gone(*session, read.error())});
        }
        results = std::move(read).value();
    }

    std::vector<OpcUaValue> values;
    values.reserve(tags.size());
    std::size_t next_result = 0;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        Json value = nullptr;
        // If the server returns fewer results than ids sent, the tags left over get null instead
        // of reading past the end.
        if (parsed[i] && next_result < results.size()) {
            const auto& result = results[next_result++];
            if (result.value) {
                value = variant_to_json(*result.value);
            }
        }
        // The node id and name are echoed as the page sent them, not in their parsed form.
        values.push_back(OpcUaValue{tags[i].node_id, tags[i].name, std::move(value), timestamp});
    }
    co_return values;
}

runtime::Task<runtime::Result<void, std::string>> OpcUaProtocolClient::write_tag(
    const OpcUaNode& tag, OpcUaValue value) const {
    co_return co_await write_on(session_, tag, std::move(value));
}

runtime::Task<runtime::Result<void, std::string>> OpcUaProtocolClient::write_on(
    SessionHandle session, OpcUaNode tag, OpcUaValue value) {
    if (!session) {
        co_return Err("Not connected");
    }
    auto node_id = parse_node_id(tag.node_id);
    if (!node_id) {
        co_return Err("Invalid node ID: " + node_id.error());
    }
    // The tag's data type picks the variant type, and unknown names fall back to the double type.
    auto variant = json_to_variant(value.value, tag.data_type);
    if (!variant) {
        co_return Err("Value conversion failed: " + variant.error());
    }

    ua::WriteValue entry;
    entry.node_id = std::move(node_id).value();
    entry.attribute_id = kValueAttribute;
    entry.value.value = std::move(variant).value();
    // Status code 0 is Good, so the written value carries a good status and the current time as
    // its source timestamp.
    entry.value.status = ua::StatusCode{0};
    entry.value.source_timestamp = ua::DateTime::now();

    std::vector<ua::WriteValue> nodes_to_write;
    nodes_to_write.push_back(std::move(entry));
    auto written = co_await session->write(std::move(nodes_to_write));
    if (!written) {
        co_return Err("Write failed: " + written.error().name());
    }
    // The call can succeed while the server rejects the node itself; only the first status is
    // checked because exactly one node was sent.
    if (!written->empty() && written->front().is_bad()) {
        co_return Err("Write rejected: " + written->front().name());
    }
    co_return runtime::Result<void, std::string>{};
}

}  // namespace zq_opcua::opcua_client
