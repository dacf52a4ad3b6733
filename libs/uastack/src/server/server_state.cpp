/*
 * Answers the service requests of the server's connections and keeps the session table. start
 * finds each request's row in ServiceTable and checks the session that the request names. It then
 * either calls a handler at once or returns an AnswerJob. The job encodes Read, Browse,
 * BrowseNext, Write and TranslateBrowsePaths answers straight into bytes, in bounded slices,
 * holding the address-space lock for one slice at a time. Sessions, their continuation points and
 * the cancel hooks are shared across connections, guarded by sessions_mutex_, each session's mutex
 * and hooks_mutex_. A job has to be finished or destroyed before the BrowseNext points it used or
 * made are dropped.
 */
#include "server_state.hpp"

#include <algorithm>
#include <array>
#include <random>

#include "attribute_services.hpp"
#include "uastack/encoding/message_codec.hpp"
#include "uastack/node_ids.hpp"
#include "uastack/status_codes.hpp"

namespace uastack::server::detail {

namespace {

constexpr const char* kTransportProfileBinary =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

// Each 32-bit draw fills four bytes, low byte first, and the last draw is cut short. For example,
// 10 bytes take three draws and use only two bytes of the third.
ByteString random_bytes(std::size_t count) {
    // random_device reads the system's entropy source; tokens and nonces must not be guessable.
    thread_local std::random_device device;
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; i += 4) {
        std::uint32_t word = device();
        for (std::size_t j = 0; j < 4 && i + j < count; ++j) {
            bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
        }
    }
    return ByteString(std::move(bytes));
}

// data1, data2 and data3 are built little-endian from bytes 0–7, and bytes 8–15 are copied into
// data4, so all 16 random bytes end up in the Guid.
Guid random_guid() {
    ByteString bytes = random_bytes(16);
    const auto& b = bytes.bytes();
    Guid guid;
    guid.data1 = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                 (static_cast<std::uint32_t>(b[2]) << 16) |
                 (static_cast<std::uint32_t>(b[3]) << 24);
    guid.data2 = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
    guid.data3 = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
    std::copy(b.begin() + 8, b.end(), guid.data4.begin());
    return guid;
}

// Stamps the current time and echoes the client's request_handle, which lets the client match the
// answer to its request. The result defaults to Good.
ResponseHeader response_header(const RequestHeader& request, StatusCode result = status::Good) {
    ResponseHeader header;
    header.timestamp = DateTime::now();
    header.request_handle = request.request_handle;
    header.service_result = result;
    return header;
}

// The path part of "opc.tcp://host:port/path" ("/" when none is given).
std::string url_path(const std::string& url) {
    auto scheme = url.find("://");
    auto start = scheme == std::string::npos ? 0 : scheme + 3;
    auto slash = url.find('/', start);
    if (slash == std::string::npos) {
        return "/";
    }
    return url.substr(slash);
}

// Compares every byte up to the longer length and does not stop at the first difference. A size
// mismatch alone also sets difference. For example, "ab" against the bytes a, b, 0 matches byte
// for byte once padded with 0, yet is unequal because the sizes differ.
bool equal_constant_time(const std::string& a, const std::vector<std::uint8_t>& b) {
    std::size_t length = std::max(a.size(), b.size());
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < length; ++i) {
        std::uint8_t x = i < a.size() ? static_cast<std::uint8_t>(a[i]) : 0;
        std::uint8_t y = i < b.size() ? b[i] : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

template <class Items>
StatusCode check_item_count(const Items& items, std::size_t limit, LimitLog& log,
                            const char* service) {
    // An empty list is BadNothingToDo whatever the limit. Only a list longer than the limit is
    // logged and refused: 1001 items against a limit of 1000 give BadTooManyOperations.
    if (items.empty()) {
        return status::BadNothingToDo;
    }
    if (items.size() > limit) {
        log.report(Limit::ItemsPerRequest,
                   std::string(service) + " with " + std::to_string(items.size()) +
                       " items refused: at most " + std::to_string(limit) + " per request");
        return status::BadTooManyOperations;
    }
    return status::Good;
}

}  // namespace

// A ServiceFault carries only a header: its service_result holds the error, and its echoed request
// handle tells the client which request failed.
ServiceFault fault(const RequestHeader& request, StatusCode result) {
    ServiceFault f;
    f.response_header = response_header(request, result);
    return f;
}

// Alternatives that have a request_header member give its address, chosen at compile time by the
// requires-clause. All others give null, which start treats as a response or fault sent to the
// server.
const RequestHeader* header_of(const AnyMessage& message) {
    return std::visit(
        [](const auto& m) -> const RequestHeader* {
            if constexpr (requires { m.request_header; }) {
                return &m.request_header;
            } else {
                return nullptr;
            }
        },
        message);
}

// The slots get a callback into channel_in_session, so they can ask whether a channel still has a
// live, activated session. bound_port_ starts as the configured port.
ServerState::ServerState(ServerSettings settings, SharedAddressSpace space,
                         ServerDescription description)
    // The slots are declared, so initialised, first: before `settings` is moved from.
    : connection_slots(settings.limits.max_connections,
                       [this](std::uint32_t channel_id) { return channel_in_session(channel_id); }),
      peer_memory(settings.limits.max_peer_memory),
      settings_(std::move(settings)),
      space_(std::move(space)),
      description_(std::move(description)),
      bound_port_(settings_.port) {}

std::string ServerState::endpoint_url(const EndpointSettings& endpoint) const {
    std::string path = endpoint.path.empty() ? "/" : endpoint.path;
    if (path.front() != '/') {
        path.insert(path.begin(), '/');
    }
    return "opc.tcp://" + settings_.host_name + ":" + std::to_string(bound_port_.load()) + path;
}

ApplicationDescription ServerState::application_description() const {
    ApplicationDescription app;
    app.application_uri = UaString(settings_.application_uri);
    app.product_uri = UaString(description_.product_uri);
    app.application_name = LocalizedText::from_text(UaString(settings_.application_name));
    app.application_type = ApplicationType::Server;
    // Configured discovery URLs replace the endpoints' own URLs entirely. Each endpoint's URL is
    // offered only when none are configured.
    if (settings_.discovery_urls.empty()) {
        for (const auto& endpoint : settings_.endpoints) {
            app.discovery_urls.emplace_back(endpoint_url(endpoint));
        }
    } else {
        for (const auto& url : settings_.discovery_urls) {
            app.discovery_urls.emplace_back(url);
        }
    }
    return app;
}

std::vector<EndpointDescription> ServerState::endpoint_descriptions() const {
    std::vector<EndpointDescription> out;
    for (const auto& endpoint : settings_.endpoints) {
        EndpointDescription description;
        description.endpoint_url = UaString(endpoint_url(endpoint));
        description.server = application_description();
        description.security_mode = endpoint.security_mode;
        description.security_policy_uri = UaString(endpoint.security_policy_uri);
        description.transport_profile_uri = UaString(kTransportProfileBinary);
        description.security_level = 0;
        for (const auto& policy_id : endpoint.user_token_policy_ids) {
            UserTokenPolicy policy;
            policy.policy_id = UaString(policy_id);
            // Any policy id other than kUserNamePolicyId is offered as anonymous.
            policy.token_type =
                policy_id == kUserNamePolicyId ? UserTokenType::UserName : UserTokenType::Anonymous;
            // The token travels under the channel's policy (None: the password is not
            // encrypted, as the endpoint offers no security at all).
            policy.security_policy_uri = UaString(kSecurityPolicyNone);
            description.user_identity_tokens.push_back(std::move(policy));
        }
        out.push_back(std::move(description));
    }
    return out;
}

// The hooks are copied under the lock and run outside it. A hook can therefore call on_cancel or
// remove_cancel_hook without blocking on hooks_mutex_.
void ServerState::cancel() {
    cancelled_.store(true);
    std::map<std::uint64_t, std::function<void()>> hooks;
    {
        std::lock_guard lock(hooks_mutex_);
        hooks = cancel_hooks_;
    }
    for (auto& [id, hook] : hooks) {
        hook();
    }
}

// A hook registered after cancel() has set the flag runs at once, on the caller's thread, so a
// late registration still sees the cancellation. The returned id is what remove_cancel_hook takes;
// ids count up from next_hook_id_.
std::uint64_t ServerState::on_cancel(std::function<void()> hook) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(hooks_mutex_);
        id = next_hook_id_++;
        cancel_hooks_.emplace(id, hook);
    }
    if (cancelled_.load()) {
        hook();
    }
    return id;
}

void ServerState::remove_cancel_hook(std::uint64_t id) {
    std::lock_guard lock(hooks_mutex_);
    cancel_hooks_.erase(id);
}

// Sessions stay in the table with channel_id 0. That marks them as orphans, which
// close_orphaned_session closes first and which no channel can use until ActivateSession binds
// them to a channel again.
void ServerState::channel_closed(std::uint32_t channel_id) {
    std::lock_guard lock(sessions_mutex_);
    for (auto& [token, session] : sessions_) {
        if (session->channel_id == channel_id) {
            session->channel_id = 0;
        }
    }
}

// Removes each session that timed_out reports as expired. Each removal is logged as running out of
// idle time or as never activated in time. Returns how many sessions were removed.
std::size_t ServerState::expire_sessions(SteadyClock::time_point now) {
    std::size_t expired = 0;
    std::lock_guard lock(sessions_mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (timed_out(*it->second, now)) {
            limit_log.report(Limit::SessionTimeout,
                             "session \"" + it->second->name + "\" " +
                                 (it->second->activated ? "timed out" : "not activated in time"));
            it = sessions_.erase(it);
            ++expired;
        } else {
            ++it;
        }
    }
    return expired;
}

// Called with sessions_mutex_ held, as create_session does. Among the sessions without a channel
// (channel_id 0), the one with the oldest last_activity, which is the one idle longest, is closed.
// Returns false when every session has a channel.
bool ServerState::close_orphaned_session(SteadyClock::time_point now) {
    auto orphan = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second->channel_id == 0 &&
            (orphan == sessions_.end() ||
             it->second->last_activity < orphan->second->last_activity)) {
            orphan = it;
        }
    }
    if (orphan == sessions_.end()) {
        return false;
    }
    const auto idle =
        std::chrono::duration_cast<std::chrono::seconds>(now - orphan->second->last_activity);
    limit_log.report(Limit::Sessions, "session without a channel, idle for " +
                                          std::to_string(idle.count()) +
                                          " s, closed to make room for a new one");
    sessions_.erase(orphan);
    return true;
}

// Called with sessions_mutex_ held. Counts the sessions of each channel, skipping orphans and the
// application's own client, and remembers each channel's least recently active session. The
// channel with the most sessions is chosen; on a tie, the one whose oldest session is older wins.
// That session is closed only if the channel holds more than sessions_kept_per_channel. For
// example, with 2 kept, channels holding 3 and 2 sessions give up the oldest of the 3.
bool ServerState::close_crowded_session(SteadyClock::time_point now) {
    struct Held {
        std::size_t count = 0;
        decltype(sessions_)::iterator least_recent;
    };
    std::unordered_map<std::uint32_t, Held> by_channel;
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        const SessionEntry& session = *it->second;
        if (session.channel_id == 0 || session.own_client) {
            continue;
        }
        Held& held = by_channel[session.channel_id];
        // count++ == 0 makes a channel's first session its starting candidate, before least_recent
        // holds a valid iterator.
        if (held.count++ == 0 || session.last_activity < held.least_recent->second->last_activity) {
            held.least_recent = it;
        }
    }
    const Held* crowded = nullptr;
    for (const auto& [channel_id, held] : by_channel) {
        if (crowded == nullptr || held.count > crowded->count ||
            (held.count == crowded->count && held.least_recent->second->last_activity <
                                                 crowded->least_recent->second->last_activity)) {
            crowded = &held;
        }
    }
    if (crowded == nullptr || crowded->count <= settings_.limits.sessions_kept_per_channel) {
        return false;
    }
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(
        now - crowded->least_recent->second->last_activity);
    limit_log.report(Limit::Sessions, "session \"" + crowded->least_recent->second->name +
                                          "\" of a channel holding " +
                                          std::to_string(crowded->count) + " sessions, idle for " +
                                          std::to_string(idle.count()) +
                                          " s, closed to make room for a new one");
    sessions_.erase(crowded->least_recent);
    return true;
}

// A channel counts as in session only with an activated session that has not timed out by the
// clock at this moment.
bool ServerState::channel_in_session(std::uint32_t channel_id) const {
    std::lock_guard lock(sessions_mutex_);
    const auto now = SteadyClock::now();
    for (const auto& [token, session] : sessions_) {
        if (session->channel_id == channel_id && session->activated && !timed_out(*session, now)) {
            return true;
        }
    }
    return false;
}

bool ServerState::timed_out(const SessionEntry& session, SteadyClock::time_point now) const {
    // Counted from creation: requests before the activation do not extend it.
    if (!session.activated && now - session.created > settings_.limits.session_activation_timeout) {
        return true;
    }
    return now - session.last_activity > session.timeout;
}

std::size_t ServerState::session_count() const {
    std::lock_guard lock(sessions_mutex_);
    return sessions_.size();
}

// The services the server answers, one row each: the request type, whether it needs an
// activated session of the channel, and its handler. A request type not listed is refused with
// BadServiceUnsupported (OpenSecureChannel and CloseSecureChannel belong to the channel layer and
// never come inside a MSG).
struct ServiceTable {
    enum class Scope {
        Channel,     // no session needed
        Session,     // an activated session of this channel
        AnySession,  // a session of this channel, activated or not
    };
    struct Row {
        std::size_t request;  // index of the request type in AnyMessage
        Scope scope;
        // Null for a request answered by an AnswerJob.
        AnyMessage (*handle)(ServerState&, const ServiceCall&, const AnyMessage&);
    };

    // Sliced requests need an activated session and have no handler; start hands them to an
    // AnswerJob.
    template <class Request>
    static constexpr Row sliced() {
        return Row{message_index<Request>, Scope::Session, nullptr};
    }

    // The lambda captures nothing, so it converts to the plain function pointer. Its get_if always
    // finds a Request, because find chose this row by that request's index.
    template <class Request, auto Handler>
    static constexpr Row row(Scope scope) {
        return Row{message_index<Request>, scope,
                   [](ServerState& state, const ServiceCall& call, const AnyMessage& request) {
                       return (state.*Handler)(call, *std::get_if<Request>(&request));
                   }};
    }

    static const auto& rows() {
        static constexpr std::array kRows = {
            row<GetEndpointsRequest, &ServerState::get_endpoints>(Scope::Channel),
            row<FindServersRequest, &ServerState::find_servers>(Scope::Channel),
            row<CreateSessionRequest, &ServerState::create_session>(Scope::Channel),
            row<ActivateSessionRequest, &ServerState::activate_session>(Scope::Channel),
            row<CloseSessionRequest, &ServerState::close_session>(Scope::AnySession),
            row<CancelRequest, &ServerState::cancel_requests>(Scope::Session),
            sliced<BrowseRequest>(),
            sliced<BrowseNextRequest>(),
            sliced<TranslateBrowsePathsToNodeIdsRequest>(),
            row<RegisterNodesRequest, &ServerState::register_nodes>(Scope::Session),
            row<UnregisterNodesRequest, &ServerState::unregister_nodes>(Scope::Session),
            sliced<ReadRequest>(),
            sliced<WriteRequest>(),
        };
        return kRows;
    }

    // The row of each AnyMessage alternative, or null.
    static const Row* find(std::size_t request) {
        // Built on the first call: entry i holds the row for AnyMessage alternative i, or null
        // where no row lists it.
        static const auto by_index = [] {
            std::array<const Row*, std::variant_size_v<AnyMessage>> index{};
            for (const auto& r : rows()) {
                index[r.request] = &r;
            }
            return index;
        }();
        return request < by_index.size() ? by_index[request] : nullptr;
    }
};

// Runs the checks every request shares, in this order: a message without a request header, an
// unlisted type, then, for session services, the token, timeout, channel and activation. Each
// failure answers with a fault and no job. A session that passes has its last_activity refreshed.
// Channel handlers get no session.
Answer ServerState::start(const ChannelContext& channel, AnyMessage request) {
    const RequestHeader* header = header_of(request);
    if (header == nullptr) {
        // A response or a fault sent to the server.
        return {fault(RequestHeader{}, status::BadServiceUnsupported), nullptr};
    }
    const ServiceTable::Row* service = ServiceTable::find(request.index());
    if (service == nullptr) {
        return {fault(*header, status::BadServiceUnsupported), nullptr};
    }
    if (service->scope == ServiceTable::Scope::Channel) {
        return {service->handle(*this, ServiceCall{channel, nullptr}, request), nullptr};
    }
    std::shared_ptr<SessionEntry> session;
    {
        std::lock_guard lock(sessions_mutex_);
        auto it = sessions_.find(header->authentication_token);
        if (it == sessions_.end()) {
            return {fault(*header, status::BadSessionIdInvalid), nullptr};
        }
        auto now = SteadyClock::now();
        // An expired session is removed here rather than left to expire_sessions, so its token
        // stops working at once.
        if (timed_out(*it->second, now)) {
            sessions_.erase(it);
            return {fault(*header, status::BadSessionIdInvalid), nullptr};
        }
        // A session answers only on the channel that created or last activated it. channel_closed
        // sets an orphan's channel to 0, which no channel matches.
        if (it->second->channel_id != channel.channel_id) {
            return {fault(*header, status::BadSecureChannelIdInvalid), nullptr};
        }
        if (!it->second->activated && service->scope != ServiceTable::Scope::AnySession) {
            return {fault(*header, status::BadSessionNotActivated), nullptr};
        }
        it->second->last_activity = now;
        session = it->second;
    }
    // Sliced requests are checked before a job exists, so a refused one costs no job. The job's
    // answer is bounded by max_answer_body.
    if (service->handle == nullptr) {
        if (StatusCode s = check_long_request(request); s.is_bad()) {
            return {fault(*header, s), nullptr};
        }
        return {AnyMessage{},
                std::make_unique<AnswerJob>(*this, std::move(session), max_answer_body(channel),
                                            std::move(request))};
    }
    // Held for the whole handler, so the handlers of one session run one at a time. The table lock
    // was already released.
    std::lock_guard session_lock(session->mutex);
    return {service->handle(*this, ServiceCall{channel, session.get()}, request), nullptr};
}

// Answers a request in one go, for callers that do not slice. It runs the job's steps to the end,
// calling after_step after each, then decodes the body back into a message. A refusal becomes a
// fault. finish(true) treats the answer as sent, which drops the BrowseNext points it used.
AnyMessage ServerState::handle(const ChannelContext& channel, const AnyMessage& request,
                               const std::function<void(const AnswerJob&)>& after_step) {
    Answer answer = start(channel, request);
    if (!answer.job) {
        return std::move(answer.message);
    }
    std::vector<std::uint8_t> body;
    for (bool done = false; !done;) {
        done = answer.job->step(body);
        if (after_step) {
            after_step(*answer.job);
        }
    }
    if (StatusCode refused = answer.job->refusal(); refused.is_bad()) {
        return fault(answer.job->request_header(), refused);
    }
    answer.job->finish(true);
    // A body that fails to decode becomes a fault carrying the decoder's status.
    auto decoded = decode_message(body);
    return decoded ? std::move(*decoded)
                   : AnyMessage(fault(answer.job->request_header(), decoded.error()));
}

// Checks that run before any work, for the sliced services only: the item counts against their
// limits, Read's max_age and timestamp choice, and Browse's view.
StatusCode ServerState::check_long_request(const AnyMessage& request) {
    const ServerLimits& limits = settings_.limits;
    if (const auto* read = std::get_if<ReadRequest>(&request)) {
        if (auto s =
                check_item_count(read->nodes_to_read, limits.max_nodes_per_read, limit_log, "Read");
            s.is_bad()) {
            return s;
        }
        // A negative max_age is refused; zero and above pass.
        if (read->max_age < 0) {
            return status::BadMaxAgeInvalid;
        }
        // The decoded enum can hold any number, so it is compared against each valid value.
        auto timestamps = read->timestamps_to_return;
        if (timestamps != TimestampsToReturn::Source && timestamps != TimestampsToReturn::Server &&
            timestamps != TimestampsToReturn::Both && timestamps != TimestampsToReturn::Neither) {
            return status::BadTimestampsToReturnInvalid;
        }
        return status::Good;
    }
    if (const auto* browse = std::get_if<BrowseRequest>(&request)) {
        if (auto s = check_item_count(browse->nodes_to_browse, limits.max_nodes_per_browse,
                                      limit_log, "Browse");
            s.is_bad()) {
            return s;
        }
        // Only the null view is accepted; any named view gives BadViewIdUnknown.
        return browse->view.view_id.is_null() ? status::Good : status::BadViewIdUnknown;
    }
    if (const auto* next = std::get_if<BrowseNextRequest>(&request)) {
        return check_item_count(next->continuation_points, limits.max_nodes_per_browse, limit_log,
                                "BrowseNext");
    }
    if (const auto* write = std::get_if<WriteRequest>(&request)) {
        return check_item_count(write->nodes_to_write, limits.max_nodes_per_write, limit_log,
                                "Write");
    }
    // Of ServiceTable's sliced rows, TranslateBrowsePathsToNodeIds is the only one left by this
    // point.
    const auto& translate = std::get<TranslateBrowsePathsToNodeIdsRequest>(request);
    return check_item_count(translate.browse_paths, limits.max_nodes_per_translate, limit_log,
                            "TranslateBrowsePathsToNodeIds");
}

AnyMessage ServerState::get_endpoints(const ServiceCall&, const GetEndpointsRequest& request) {
    GetEndpointsResponse response;
    response.response_header = response_header(request.request_header);
    response.endpoints = endpoint_descriptions();
    return response;
}

AnyMessage ServerState::find_servers(const ServiceCall&, const FindServersRequest& request) {
    FindServersResponse response;
    response.response_header = response_header(request.request_header);
    // An empty server_uris list asks for every server. Otherwise this server is returned only when
    // its application URI is in the list.
    bool wanted =
        request.server_uris.empty() ||
        std::any_of(request.server_uris.begin(), request.server_uris.end(),
                    [&](const UaString& uri) { return uri.str() == settings_.application_uri; });
    if (wanted) {
        response.servers.push_back(application_description());
    }
    return response;
}

// Scope AnySession, so a session that was never activated can be closed too. A job still holding
// the session's shared pointer keeps the entry alive until the job ends.
AnyMessage ServerState::close_session(const ServiceCall& call, const CloseSessionRequest& request) {
    {
        std::lock_guard lock(sessions_mutex_);
        sessions_.erase(call.session->authentication_token);
    }
    CloseSessionResponse response;
    response.response_header = response_header(request.request_header);
    return response;
}

AnyMessage ServerState::cancel_requests(const ServiceCall&, const CancelRequest& request) {
    // Requests are answered one at a time in order, so nothing is ever pending to cancel.
    CancelResponse response;
    response.response_header = response_header(request.request_header);
    response.cancel_count = 0;
    return response;
}

// Nodes are registered by handing the same ids back; no state is kept.
AnyMessage ServerState::register_nodes(const ServiceCall&, const RegisterNodesRequest& request) {
    if (auto s = check_item_count(request.nodes_to_register,
                                  settings_.limits.max_nodes_per_register_nodes, limit_log,
                                  "RegisterNodes");
        s.is_bad()) {
        return fault(request.request_header, s);
    }
    RegisterNodesResponse response;
    response.response_header = response_header(request.request_header);
    response.registered_node_ids = request.nodes_to_register;
    return response;
}

// Only the count is checked, because register_nodes keeps nothing to remove.
AnyMessage ServerState::unregister_nodes(const ServiceCall&,
                                         const UnregisterNodesRequest& request) {
    if (auto s = check_item_count(request.nodes_to_unregister,
                                  settings_.limits.max_nodes_per_register_nodes, limit_log,
                                  "UnregisterNodes");
        s.is_bad()) {
        return fault(request.request_header, s);
    }
    UnregisterNodesResponse response;
    response.response_header = response_header(request.request_header);
    return response;
}

// Picks the endpoint whose path matches the request's endpoint URL, or the channel's URL when the
// request gives none, falling back to the first endpoint. It then clamps the timeout and enters
// the session into the table, making room when the table is full. The endpoint index decides which
// token policies ActivateSession accepts.
AnyMessage ServerState::create_session(const ServiceCall& call,
                                       const CreateSessionRequest& request) {
    const ChannelContext& channel = call.channel;
    std::size_t endpoint_index = 0;
    std::string wanted_path =
        url_path(request.endpoint_url.is_null() ? std::string(channel.endpoint_url)
                                                : request.endpoint_url.str());
    for (std::size_t i = 0; i < settings_.endpoints.size(); ++i) {
        std::string path = settings_.endpoints[i].path.empty() ? "/" : settings_.endpoints[i].path;
        if (path == wanted_path) {
            endpoint_index = i;
            break;
        }
    }

    // Clamped while still a double: a huge or infinite request does not fit an integer, and NaN
    // fails every comparison, so it gets the minimum.
    const auto& limits = settings_.limits;
    // Example: with a minimum of 10000 ms and a maximum of 3600000 ms, a request of 5000 gives
    // 10000, 1e300 gives 3600000, and 60000.7 stays as it is and is truncated to 60000 ms.
    double requested = request.requested_session_timeout;
    double revised =
        requested >= static_cast<double>(limits.min_session_timeout.count())
            ? std::min(requested, static_cast<double>(limits.max_session_timeout.count()))
            : static_cast<double>(limits.min_session_timeout.count());
    auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(revised));

    auto session = std::make_shared<SessionEntry>();
    // Two separate random Guids in namespace 1. The token is the table key that each later
    // request's header has to carry.
    session->session_id = NodeId::guid(1, random_guid());
    session->authentication_token = NodeId::guid(1, random_guid());
    // The name serves only the log: kept as a log line shows it, not the megabytes a peer sent.
    session->name = peer_text_for_log(request.session_name.str());
    session->channel_id = channel.channel_id;
    session->own_client = channel.own_client;
    session->endpoint_index = endpoint_index;
    session->timeout = timeout;
    session->created = SteadyClock::now();
    session->last_activity = session->created;

    CreateSessionResponse response;
    {
        std::lock_guard lock(sessions_mutex_);
        // A full table makes room by closing a session whose client is gone, or else one of a
        // channel that holds more than its share. The application's own client gets its session
        // even beyond the limit, which bounds what outside peers hold: taking a live outside
        // client's only session for it would lock that client out instead.
        if (sessions_.size() >= settings_.limits.max_sessions &&
            !close_orphaned_session(session->created) && !channel.own_client &&
            !close_crowded_session(session->created)) {
            // Reached only when the table is full, no session lacks a channel, the caller is not
            // the own client and no channel holds more than its kept share.
            limit_log.report(Limit::Sessions, "session refused: at most " +
                                                  std::to_string(settings_.limits.max_sessions) +
                                                  " sessions");
            return fault(request.request_header, status::BadTooManySessions);
        }
        response.session_id = session->session_id;
        response.authentication_token = session->authentication_token;
        // Moved in last, after the response has copied both ids.
        sessions_.emplace(session->authentication_token, std::move(session));
    }
    response.response_header = response_header(request.request_header);
    response.revised_session_timeout = static_cast<double>(timeout.count());
    response.server_nonce = random_bytes(32);
    response.server_endpoints = endpoint_descriptions();
    response.max_request_message_size = settings_.limits.max_message_size;
    return response;
}

// A token is accepted only when the session's endpoint offers its kind's policy id and the token
// names that same id. An empty token needs the anonymous policy. A user-name token needs the user
// policy, no encryption algorithm and a matching user entry. Any other token type is
// BadIdentityTokenInvalid.
StatusCode ServerState::check_identity(const EndpointSettings& endpoint,
                                       const ExtensionObject& token) const {
    auto allows = [&](const std::string& policy_id) {
        return std::find(endpoint.user_token_policy_ids.begin(),
                         endpoint.user_token_policy_ids.end(),
                         policy_id) != endpoint.user_token_policy_ids.end();
    };
    if (token.is_empty()) {
        // No token at all counts as anonymous.
        return allows(kAnonymousPolicyId) ? status::Good : status::BadIdentityTokenInvalid;
    }
    if (const auto* anonymous = token.get_if<AnonymousIdentityToken>()) {
        if (anonymous->policy_id.str() != kAnonymousPolicyId || !allows(kAnonymousPolicyId)) {
            return status::BadIdentityTokenInvalid;
        }
        return status::Good;
    }
    if (const auto* user = token.get_if<UserNameIdentityToken>()) {
        if (user->policy_id.str() != kUserNamePolicyId || !allows(kUserNamePolicyId)) {
            return status::BadIdentityTokenInvalid;
        }
        if (!user->encryption_algorithm.is_null() && !user->encryption_algorithm.empty()) {
            // Nothing to decrypt with: the server has no certificate.
            return status::BadIdentityTokenInvalid;
        }
        bool accepted = false;
        for (const auto& credentials : settings_.users) {
            // Every entry is compared so the time taken does not tell which user exists.
            bool match = credentials.user_name == user->user_name.str() &&
                         equal_constant_time(credentials.password, user->password.bytes());
            accepted = accepted || match;
        }
        return accepted ? status::Good : status::BadUserAccessDenied;
    }
    return status::BadIdentityTokenInvalid;
}

// Channel scope, so this method does its own lookup and timeout check. The table lock is held
// throughout, so the session cannot be closed between the check and the update. On success the
// session moves to the calling channel and takes its own_client flag, which is how a session is
// reattached after its channel closed.
AnyMessage ServerState::activate_session(const ServiceCall& call,
                                         const ActivateSessionRequest& request) {
    const ChannelContext& channel = call.channel;
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(request.request_header.authentication_token);
    if (it == sessions_.end()) {
        return fault(request.request_header, status::BadSessionIdInvalid);
    }
    SessionEntry& session = *it->second;
    auto now = SteadyClock::now();
    if (timed_out(session, now)) {
        sessions_.erase(it);
        return fault(request.request_header, status::BadSessionIdInvalid);
    }
    StatusCode identity =
        check_identity(settings_.endpoints[session.endpoint_index], request.user_identity_token);
    if (identity.is_bad()) {
        // The user name may be shown; the password never is.
        std::string who;
        if (const auto* user = request.user_identity_token.get_if<UserNameIdentityToken>()) {
            who = " for user \"" + peer_text_for_log(user->user_name.str()) + "\"";
        }
        limit_log.report(Limit::Identity,
                         "session activation refused" + who + ": " + identity.name());
        return fault(request.request_header, identity);
    }
    session.channel_id = channel.channel_id;
    session.own_client = channel.own_client;
    session.activated = true;
    session.last_activity = now;

    ActivateSessionResponse response;
    response.response_header = response_header(request.request_header);
    response.server_nonce = random_bytes(32);
    return response;
}

// A max_answer_size of 0 means the channel set no limit; otherwise the smaller value wins. For
// example, a 4 MiB server limit and a channel limit of 65536 give 65536.
std::size_t ServerState::max_answer_body(const ChannelContext& channel) const {
    std::size_t limit = settings_.limits.max_message_size;
    if (channel.max_answer_size != 0) {
        limit = std::min(limit, channel.max_answer_size);
    }
    return limit;
}

// releasing counts the points this same BrowseNext is using, which go once its answer is sent, so
// they do not count against the limit. Example: with a limit of 10, 10 held and 2 being released,
// 8 < 10, so a new point is allowed.
std::optional<ByteString> ServerState::make_continuation_point(SessionEntry& session,
                                                               const BrowseDescription& description,
                                                               std::size_t next,
                                                               std::uint32_t max_references,
                                                               std::size_t releasing) {
    // The min keeps the subtraction from wrapping below zero when releasing is larger than the
    // number held.
    if (session.continuation_points.size() -
            std::min(releasing, session.continuation_points.size()) >=
        settings_.limits.max_browse_continuation_points) {
        limit_log.report(Limit::ContinuationPoints,
                         "browse continuation point refused: at most " +
                             std::to_string(settings_.limits.max_browse_continuation_points) +
                             " per session");
        return std::nullopt;
    }
    // A counter makes each point unique; the random part makes it unguessable.
    std::vector<std::uint8_t> id = random_bytes(8).bytes();
    std::uint64_t counter = session.next_continuation_point++;
    for (int i = 0; i < 8; ++i) {
        id.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
    }
    session.continuation_points.emplace(std::string(id.begin(), id.end()),
                                        ContinuationPoint{description, next, max_references});
    return ByteString(std::move(id));
}

namespace {

// The diagnostic infos' empty array that closes every answer of a job.
constexpr std::size_t kAnswerEnd = 4;

// Gives a point's raw bytes as a string, the form that continuation_points, used_ and created_ are
// keyed by.
std::string point_key(const ByteString& id) {
    return std::string(id.bytes().begin(), id.bytes().end());
}

}  // namespace

// start builds jobs only for the five sliced kinds, so a request that is not Read, Browse,
// BrowseNext or Write is the Translate request. count_ is the number of items the answer will
// hold.
AnswerJob::AnswerJob(ServerState& state, std::shared_ptr<SessionEntry> session,
                     std::size_t max_body, AnyMessage request)
    : state_(state),
      session_(std::move(session)),
      max_body_(max_body),
      request_(std::move(request)),
      header_(*header_of(request_)) {
    if (const auto* read = std::get_if<ReadRequest>(&request_)) {
        kind_ = Kind::Read;
        count_ = read->nodes_to_read.size();
    } else if (const auto* browse = std::get_if<BrowseRequest>(&request_)) {
        kind_ = Kind::Browse;
        count_ = browse->nodes_to_browse.size();
    } else if (const auto* next = std::get_if<BrowseNextRequest>(&request_)) {
        kind_ = Kind::BrowseNext;
        count_ = next->continuation_points.size();
    } else if (const auto* write = std::get_if<WriteRequest>(&request_)) {
        kind_ = Kind::Write;
        count_ = write->nodes_to_write.size();
    } else {
        kind_ = Kind::Translate;
        count_ = std::get<TranslateBrowsePathsToNodeIdsRequest>(request_).browse_paths.size();
    }
}

AnswerJob::ItemInProgress::ItemInProgress() = default;

// Destroying an unfinished job counts as not sent: the points it made are dropped and the ones it
// used are kept.
AnswerJob::~AnswerJob() {
    finish(false);
}

// Appends the next slice of the encoded answer to body and returns true once the answer is
// complete or refused. The first step writes the encoding id, header and item count. Each step
// then encodes items until they are all done, the work budget is spent or body reaches fill. The
// session's mutex and an address-space turn are held for that slice only.
bool AnswerJob::step(std::vector<std::uint8_t>& body, std::size_t fill) {
    if (refusal_.is_bad()) {
        return true;
    }
    const std::size_t before = body.size();
    BinaryWriter writer(body);
    if (!begun_) {
        begun_ = true;
        static constexpr std::uint32_t kEncodingIds[] = {
            ReadResponse::binary_encoding_id, BrowseResponse::binary_encoding_id,
            BrowseNextResponse::binary_encoding_id,
            TranslateBrowsePathsToNodeIdsResponse::binary_encoding_id,
            WriteResponse::binary_encoding_id};
        // kind_ is used as an index to pick the response's encoding id, so this array's order has
        // to follow Kind's.
        encode(writer, NodeId(0, kEncodingIds[static_cast<std::size_t>(kind_)]));
        encode(writer, response_header(header_));
        // The count is written before any item, so the answer holds exactly count_ items or is
        // refused.
        encode(writer, static_cast<std::int32_t>(count_));
    }
    std::lock_guard session_lock(session_->mutex);
    // A Write takes the address space for writing; every other kind takes it for reading.
    SpaceTurn space(*state_.address_space(), kind_ == Kind::Write);
    WorkBudget budget(kStepWork);
    for (bool first = true; next_ < count_ && !budget.spent() && body.size() < fill;
         first = false) {
        // Between items, a read turn lets a waiting writer in, so a long read does not hold
        // writers off for a whole slice. The first item of a slice skips this, since the turn has
        // just begun.
        if (!first) {
            space.between_items();
        }
        switch (encode_item(space, next_, writer, budget)) {
            case ItemEnd::Done:
                ++next_;
                break;
            // A paused item keeps its progress in item_, and next_ stays put, so the next step
            // resumes the same item.
            case ItemEnd::Paused:
                break;
            case ItemEnd::TooLarge:
                return refuse(status::BadResponseTooLarge);
        }
        // encoded_ counts the bytes of earlier steps and body.size() - before counts this step's,
        // plus the 4 closing bytes, so the whole answer is bounded. Example: with max_body_ 1000,
        // 900 bytes earlier and 97 now give 1001 > 1000 and are refused.
        if (encoded_ + (body.size() - before) + kAnswerEnd > max_body_) {
            return refuse(status::BadResponseTooLarge);
        }
    }
    // Recorded per step; largest_step_work_ keeps the most work any one step has used.
    last_step_work_ = budget.used();
    largest_step_work_ = std::max(largest_step_work_, last_step_work_);
    if (next_ == count_) {
        // The empty diagnostic-infos array closes the answer; its size is kAnswerEnd.
        encode(writer, std::vector<DiagnosticInfo>{});
    }
    encoded_ += body.size() - before;
    return next_ == count_;
}

// Holds either a write lock or a read lock on the address space for one slice. The lock is
// released when the turn ends.
AnswerJob::SpaceTurn::SpaceTurn(LockedAddressSpace& space, bool write) {
    if (write) {
        write_.emplace(space.write());
    } else {
        read_.emplace(space.read());
    }
}

const AddressSpace& AnswerJob::SpaceTurn::view() const {
    return read_ ? **read_ : **write_;
}

// Only a read turn yields; a write turn keeps its lock across items.
void AnswerJob::SpaceTurn::between_items() {
    if (read_) {
        read_->let_writer_in();
    }
}

// Encodes item index, or continues it. Read and Write finish in one call, each charged a fixed
// cost; a read is also charged for its encoded size. Translate and Browse may pause partway
// through an item. BrowseNext looks its point up once, refuses an unknown or repeated point, and
// answers Good with no references when releasing.
AnswerJob::ItemEnd AnswerJob::encode_item(const SpaceTurn& space, std::size_t index,
                                          BinaryWriter& writer, WorkBudget& budget) {
    const std::size_t before = writer.size();
    switch (kind_) {
        case Kind::Read: {
            const auto& read = std::get<ReadRequest>(request_);
            budget.charge(kReadItemWork);
            encode(writer, read_attribute(space.view(), state_.description_,
                                          read.nodes_to_read[index], read.timestamps_to_return));
            // A larger result costs more work, so a slice of big reads ends sooner.
            budget.charge((writer.size() - before) / kBytesPerWorkUnit);
            return ItemEnd::Done;
        }
        case Kind::Write: {
            const auto& write = std::get<WriteRequest>(request_);
            budget.charge(kWriteItemWork);
            encode(writer, write_attribute(space.change(), write.nodes_to_write[index]));
            return ItemEnd::Done;
        }
        case Kind::Translate: {
            const auto& translate = std::get<TranslateBrowsePathsToNodeIdsRequest>(request_);
            return encode_path(space.view(), translate.browse_paths[index], writer, budget);
        }
        case Kind::Browse: {
            const auto& browse = std::get<BrowseRequest>(request_);
            return encode_browse(space.view(), browse.nodes_to_browse[index], 0,
                                 browse.requested_max_references_per_node, 0, writer, budget);
        }
        case Kind::BrowseNext:
            break;
    }
    // used_.size() counts this point among those being released, as on its first slice.
    if (item_ && item_->point) {
        // A BrowseNext page that did not fit in one slice goes on.
        const ContinuationPoint& point = *item_->point;
        return encode_browse(space.view(), point.description, point.next, point.max_references,
                             used_.size(), writer, budget);
    }
    // An unknown or repeated point still costs one unit, so a request full of bad points also ends
    // its slices.
    budget.charge(1);
    const auto& next = std::get<BrowseNextRequest>(request_);
    std::string key = point_key(next.continuation_points[index]);
    auto it = session_->continuation_points.find(key);
    // A point named twice in one request is invalid the second time, so no point is paged twice
    // within one answer.
    if (it == session_->continuation_points.end() || used_.contains(key)) {
        encode(writer, BrowseResult{status::BadContinuationPointInvalid, {}, {}});
        return ItemEnd::Done;
    }
    used_.insert(std::move(key));
    // The released point is erased with the other used ones by finish(true).
    if (next.release_continuation_points) {
        encode(writer, BrowseResult{status::Good, {}, {}});
        return ItemEnd::Done;
    }
    // The point stays until the answer is out: a refused answer keeps the client's place.
    item_.emplace();
    item_->point = it->second;
    const ContinuationPoint& point = *item_->point;
    return encode_browse(space.view(), point.description, point.next, point.max_references,
                         used_.size(), writer, budget);
}

// Gathers one browse item's references, possibly across several slices. from sets the start on the
// item's first slice only; item.position carries it forward after that. The references are encoded
// into item.references as they are found. Once all are in, the BrowseResult is written, with a new
// continuation point if more remain beyond max_references. A browse error, or failing to make a
// point, becomes a result with that status.
AnswerJob::ItemEnd AnswerJob::encode_browse(const AddressSpace& space,
                                            const BrowseDescription& description, std::size_t from,
                                            std::uint32_t max_references, std::size_t releasing,
                                            BinaryWriter& writer, WorkBudget& budget) {
    if (!item_) {
        item_.emplace();
    }
    ItemInProgress& item = *item_;
    if (!item.browse_begun) {
        item.browse_begun = true;
        item.position = from;
    }
    BrowsedReferences found =
        browse_references(space, description, item.position, max_references, budget, item.gathered);
    if (found.status.is_bad()) {
        item_.reset();
        encode(writer, BrowseResult{found.status, {}, {}});
        return ItemEnd::Done;
    }
    // Their encoding was charged as they were gathered.
    BinaryWriter gathered(item.references);
    for (const auto& reference : found.references) {
        encode(gathered, reference);
    }
    item.gathered += static_cast<std::uint32_t>(found.references.size());
    // Checked against the whole body limit, because an item larger than that could never be sent.
    if (item.references.size() > max_body_) {
        item_.reset();
        return ItemEnd::TooLarge;
    }
    // The budget ran out partway through the listing: the resume position is stored, and the
    // references gathered so far are kept.
    if (found.paused) {
        item.position = *found.paused;
        return ItemEnd::Paused;
    }
    ByteString point;
    if (found.next) {
        auto made = state_.make_continuation_point(*session_, description, *found.next,
                                                   max_references, releasing);
        if (!made) {
            item_.reset();
            encode(writer, BrowseResult{status::BadNoContinuationPoints, {}, {}});
            return ItemEnd::Done;
        }
        // Recorded so that refuse, or an unsent finish, can take the new point back.
        created_.push_back(point_key(*made));
        point = std::move(*made);
    }
    // As a BrowseResult: status, continuation point, then the references.
    encode(writer, StatusCode(status::Good));
    encode(writer, point);
    // The count covers the references of all slices; their bytes were already encoded into
    // item.references.
    encode(writer, static_cast<std::int32_t>(item.gathered));
    writer.write_bytes(item.references);
    item_.reset();
    return ItemEnd::Done;
}

// A false walk pauses the item, and item.path keeps its progress for the next slice. Once the walk
// is done, a bad status makes up the whole result. Otherwise the status and count go out once, and
// the targets follow, as many per slice as the budget allows.
AnswerJob::ItemEnd AnswerJob::encode_path(const AddressSpace& space, const BrowsePath& path,
                                          BinaryWriter& writer, WorkBudget& budget) {
    if (!item_) {
        item_.emplace();
    }
    ItemInProgress& item = *item_;
    if (!item.path.walk(space, path, state_.settings_.limits.max_relative_path_elements, budget)) {
        return ItemEnd::Paused;
    }
    if (item.path.status().is_bad()) {
        encode(writer, BrowsePathResult{item.path.status(), {}});
        item_.reset();
        return ItemEnd::Done;
    }
    // As a BrowsePathResult: the status, then the targets, as many a slice as its work allows.
    const auto& targets = item.path.targets();
    // Written only on the first slice that reaches the targets, so a resumed item does not repeat
    // them.
    if (!item.targets_begun) {
        item.targets_begun = true;
        encode(writer, StatusCode(status::Good));
        encode(writer, static_cast<std::int32_t>(targets.size()));
    }
    while (item.targets_encoded < targets.size()) {
        if (budget.spent()) {
            return ItemEnd::Paused;
        }
        const std::size_t before = writer.size();
        encode(writer, path_target(targets[item.targets_encoded++]));
        // Each target costs one unit plus its encoded size in work units.
        budget.charge(1 + (writer.size() - before) / kBytesPerWorkUnit);
    }
    item_.reset();
    return ItemEnd::Done;
}

// The points this job has made so far are erased at once. The used points stay, so the client can
// retry the same BrowseNext.
bool AnswerJob::refuse(StatusCode code) {
    refusal_ = code;
    for (const auto& key : created_) {
        session_->continuation_points.erase(key);
    }
    created_.clear();
    return true;
}

// Runs only once: from handle with sent true, or from the destructor with false. A sent answer
// erases the points it used, since the client has moved past them. An unsent one erases the points
// it made, which the client never saw, and leaves the used ones for a retry.
void AnswerJob::finish(bool sent) {
    if (finished_) {
        return;
    }
    finished_ = true;
    std::lock_guard lock(session_->mutex);
    if (refusal_.is_bad()) {
        return;  // the new points are gone already; the used ones stay the client's
    }
    if (sent) {
        for (const auto& key : used_) {
            session_->continuation_points.erase(key);
        }
    } else {
        for (const auto& key : created_) {
            session_->continuation_points.erase(key);
        }
    }
}

}  // namespace uastack::server::detail
