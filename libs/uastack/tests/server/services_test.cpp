// The services as the server answers them, without a network: one ServerState, requests in,
// responses out.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>
#include <tuple>

#include "attribute_services.hpp"
#include "server_state.hpp"
#include "uastack/encoding/message_codec.hpp"
#include "uastack/node_ids.hpp"
#include "uastack/status_codes.hpp"

namespace uastack::server {
namespace {

using detail::ChannelContext;
using detail::ServerState;

// Carries both the current-read and current-write bits. The writable test variables get it as both
// their access and user access level, and ReadAttributesOfEveryNodeClass reads it back from both
// attributes.
constexpr std::uint8_t kReadWrite = access::CurrentRead | access::CurrentWrite;

// Each service's operations per request, as the test server has them.
constexpr std::size_t ServerLimits::*kNodeLimits[] = {
    &ServerLimits::max_nodes_per_read, &ServerLimits::max_nodes_per_write,
    &ServerLimits::max_nodes_per_browse, &ServerLimits::max_nodes_per_translate,
    &ServerLimits::max_nodes_per_register_nodes};
// Every per-request node limit in kNodeLimits is set to this value.
// ItemLimitsAndUnsupportedServices sends 51 reads to pass it by one, and
// AnswersBeyondTheChannelsLimitAreRefused sends exactly 50 of each kind so that only the answer
// size can refuse them.
constexpr std::size_t kNodesPerRequest = 50;

// Builds one unsecured endpoint "none" that offers both the anonymous and the user-name token
// policy, one simple node manager on "urn:test:nodes", and one configured user. Each call returns
// a fresh value, so a test may change its copy without touching the fixture's.
ServerSettings test_settings() {
    ServerSettings settings;
    settings.application_name = "Test";
    settings.application_uri = "urn:test";
    settings.port = 4840;
    EndpointSettings endpoint;
    endpoint.id = "none";
    // The order is relied on: DiscoveryNeedsNoSession expects the user-name token at index 1 of
    // the endpoint's identity tokens.
    endpoint.user_token_policy_ids = {kAnonymousPolicyId, kUserNamePolicyId};
    settings.endpoints.push_back(endpoint);
    settings.node_managers.push_back({"simple", "urn:test:nodes"});
    settings.users.push_back({"operator", "s3cret"});
    // Writes through a pointer to member, so each field named in kNodeLimits gets
    // kNodesPerRequest. A field added to that array is set here too.
    for (auto limit : kNodeLimits) {
        settings.limits.*limit = kNodesPerRequest;
    }
    // Two sessions fill the table, so the third open_session in SessionLimitAndTimeout is refused.
    // Two continuation points per session are what the Browse tests exhaust with their third paged
    // browse.
    settings.limits.max_sessions = 2;
    settings.limits.max_browse_continuation_points = 2;
    return settings;
}

// Reads the service result from the header of whichever response the variant holds, so a test can
// check a typed answer or a ServiceFault with one call. An alternative without a response_header
// member maps to BadUnexpectedError.
StatusCode service_result(const AnyMessage& message) {
    return std::visit(
        [](const auto& m) -> StatusCode {
            // The requires-expression is checked per alternative type inside the generic lambda.
            // The discarded branch is never instantiated, so types lacking the member still
            // compile.
            if constexpr (requires { m.response_header; }) {
                return m.response_header.service_result;
            } else {
                return status::BadUnexpectedError;
            }
        },
        message);
}

// A forward Browse of `node` by `reference_type` and its subtypes, with every result field.
BrowseDescription forward_browse(
    NodeId node, NodeId reference_type = NodeId::numeric(id::HierarchicalReferences),
    std::uint32_t class_mask = 0) {
    // include_subtypes is always true, so HierarchicalReferences also matches Organizes and
    // HasComponent. A class_mask of 0 lets every node class through: the unmasked Browse of
    // Objects returns the Server object as well as the variables. 0x3F sets the six low bits of
    // the result mask.
    BrowseDescription d;
    d.node_id = std::move(node);
    d.browse_direction = BrowseDirection::Forward;
    d.reference_type_id = std::move(reference_type);
    d.include_subtypes = true;
    d.node_class_mask = class_mask;
    d.result_mask = 0x3F;
    return d;
}

// Each test gets a built server, its shared address space with test variables under Objects, and a
// ServerState over that space. Requests go straight to state->handle on the fixture's channel. The
// token field carries the session's authentication token from open_session into every later
// header(), so changing channel or token between calls decides which session a request uses.
class Services : public ::testing::Test {
  protected:
    void SetUp() override {
        // Server::build yields either a result or an error text. ASSERT_TRUE ends SetUp on failure
        // and prints that text.
        auto built = Server::build(test_settings());
        ASSERT_TRUE(built) << built.error();
        handle = built->handle;
        space = handle->address_space();
        // Dereferenced without a check because the build succeeded with this manager configured.
        // The NamespaceArray read in ReadAttributesOfEveryNodeClass lists "urn:test:nodes" third,
        // so ns is 2 here.
        ns = *handle->namespace_index("urn:test:nodes");
        {
            // The braces bound the write guard. The lock is released before make_state and before
            // any request reads the space.
            auto w = space->write();
            // Each add() also makes the variable organized under ObjectsFolder. Browsing Objects
            // therefore counts these five variables plus the Server object: the 6 and 5 in the
            // Browse tests.
            add(*w, "Temperature", id::Double, 20.5, kReadWrite);
            add(*w, "ReadOnly", id::Double, 1.0, access::CurrentRead);
            // Where the user's level differs; not below Objects, so that browsing stays as it is.
            for (auto [name, level, user_level] :
                 {std::tuple{"UserReadOnly", kReadWrite, access::CurrentRead},
                  std::tuple{"OnlyUserWritable", access::CurrentRead, kReadWrite}}) {
                // Only the variable is inserted, with no reference from ObjectsFolder. These two
                // nodes are reachable by NodeId alone and never appear in a Browse of Objects.
                w->insert_variable(VariableBuilder(NodeId::string(ns, name),
                                                   QualifiedName(ns, name),
                                                   LocalizedText::from_text(name))
                                       .data_type(NodeId::numeric(id::Double))
                                       .value(1.0)
                                       .access_level(level)
                                       .user_access_level(user_level)
                                       .build());
            }
            // An Int32 variable, so that both UInt32 and Double values are refused by type.
            add(*w, "Count", id::Int32, std::int32_t{3}, kReadWrite);
            // BaseDataType as data type: WriteChecksAccessAndType shows a string value accepted
            // here.
            add(*w, "Anything", id::BaseDataType, 0.0, kReadWrite);
            // Number is abstract (IsAbstract reads true). An Int16 is accepted as one of its
            // subtypes, while a Boolean is refused.
            add(*w, "Number", id::Number, 0.0, kReadWrite);
        }
        // Built only after the nodes are in place. Any later make_state shares the same space, so
        // these nodes outlive a state reset.
        state = make_state();
    }

    // Returns a fresh ServerState with no sessions or continuation points over the fixture's
    // address space. Loops call it per case so the two-session table starts empty each time. The
    // default argument calls test_settings anew on each call.
    std::shared_ptr<ServerState> make_state(ServerSettings settings = test_settings()) {
        ServerDescription description;
        description.application_uri = "urn:test";
        description.application_name = "Test";
        description.start_time = DateTime::now();
        return std::make_shared<ServerState>(std::move(settings), space, description);
    }

    // Sets the same level for access and user access, then adds an Organizes reference from
    // ObjectsFolder. The order of add() calls is therefore the order of ObjectsFolder's variable
    // references, which BrowseGathersOnlyThePageItAnswers relies on: Temperature, ReadOnly, Count,
    // Anything, Number.
    void add(AddressSpace& w, const std::string& name, std::uint32_t type, Variant value,
             std::uint8_t level) {
        w.insert_variable(VariableBuilder(NodeId::string(ns, name), QualifiedName(ns, name),
                                          LocalizedText::from_text(name))
                              .data_type(NodeId::numeric(type))
                              .value(std::move(value))
                              .access_level(level)
                              .user_access_level(level)
                              .build());
        w.insert_reference(NodeId::numeric(id::ObjectsFolder), NodeId::numeric(id::Organizes),
                           NodeId::string(ns, name));
    }

    // Stamps the current token and request handle 7. AnswersBeyondTheChannelsLimitAreRefused
    // checks that a ServiceFault echoes that 7.
    RequestHeader header() const {
        RequestHeader h;
        h.authentication_token = token;
        h.request_handle = 7;
        return h;
    }

    // Runs CreateSession and then, unless activate is false, ActivateSession on the same channel.
    // The token is stored as soon as creation answers, even if activation later fails. A create
    // that does not answer a CreateSessionResponse (for example BadTooManySessions) returns its
    // service result. Otherwise the result is activation's status, or Good when activation is
    // skipped. An empty identity is the "no token" case, which activates as Good.
    StatusCode open_session(ExtensionObject identity = {}, bool activate = true) {
        CreateSessionRequest create;
        create.session_name = "test";
        // 60 000 ms. RevisedSessionTimeout shows this is kept as asked, and
        // UnactivatedSessionsCloseAfterTheActivationTime relies on this one-minute time-out once
        // activated.
        create.requested_session_timeout = 60000;
        create.endpoint_url = "opc.tcp://localhost:4840/";
        // The session is bound to channel.channel_id as it stands now, so tests set the id before
        // calling to spread sessions over channels.
        auto created = state->handle(channel, create);
        if (auto* r = std::get_if<CreateSessionResponse>(&created)) {
            token = r->authentication_token;
        } else {
            return service_result(created);
        }
        if (!activate) {
            return status::Good;
        }
        ActivateSessionRequest activate_request;
        activate_request.request_header = header();
        activate_request.user_identity_token = std::move(identity);
        return service_result(state->handle(channel, activate_request));
    }

    // Sends one ReadRequest with the current header. On any other answer it records a failure
    // naming the status and returns an empty vector, so callers assert the size before indexing.
    std::vector<DataValue> read(std::vector<ReadValueId> items,
                                TimestampsToReturn ts = TimestampsToReturn::Both) {
        ReadRequest request;
        request.request_header = header();
        request.timestamps_to_return = ts;
        request.nodes_to_read = std::move(items);
        auto response = state->handle(channel, request);
        auto* r = std::get_if<ReadResponse>(&response);
        EXPECT_NE(r, nullptr) << service_result(response).name();
        return r ? r->results : std::vector<DataValue>{};
    }

    // Writes one Value attribute. It returns that item's status when the request is answered, or
    // the service result when the whole request fails, for example without a session.
    // results.at(0) throws rather than reading past an empty result list.
    StatusCode write(const NodeId& node, Variant value) {
        WriteRequest request;
        request.request_header = header();
        WriteValue item;
        item.node_id = node;
        item.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
        item.value = DataValue(std::move(value));
        request.nodes_to_write.push_back(item);
        auto response = state->handle(channel, request);
        auto* r = std::get_if<WriteResponse>(&response);
        if (r == nullptr) {
            return service_result(response);
        }
        return r->results.at(0);
    }

    // Browses one node forward. max_refs 0 returns every matching reference in one page: all 6
    // under Objects. On a non-Browse answer it records a failure and returns an empty response.
    BrowseResponse browse(const NodeId& node, std::uint32_t max_refs = 0,
                          NodeId reference_type = NodeId::numeric(id::HierarchicalReferences),
                          std::uint32_t class_mask = 0) {
        BrowseRequest request;
        request.request_header = header();
        request.requested_max_references_per_node = max_refs;
        request.nodes_to_browse.push_back(
            forward_browse(node, std::move(reference_type), class_mask));
        auto response = state->handle(channel, request);
        auto* r = std::get_if<BrowseResponse>(&response);
        EXPECT_NE(r, nullptr) << service_result(response).name();
        return r ? *r : BrowseResponse{};
    }

    // Follows a continuation point with BrowseNext to its end; each step must answer one Good
    // result. Yields the references of every step.
    std::vector<ReferenceDescription> browse_next_to_end(ByteString point) {
        std::vector<ReferenceDescription> seen;
        // Both a null and an empty ByteString end the walk; the checks elsewhere in this file test
        // for either.
        while (!point.is_null() && !point.empty()) {
            BrowseNextRequest next;
            next.request_header = header();
            next.continuation_points.push_back(point);
            // std::get throws bad_variant_access if the server answers with a fault, so such a
            // case ends the test with an exception.
            auto response = std::get<BrowseNextResponse>(state->handle(channel, next));
            if (response.results.size() != 1) {
                ADD_FAILURE() << "BrowseNext answered " << response.results.size() << " results";
                break;
            }
            const auto& result = response.results[0];
            if (result.status_code != status::Good) {
                ADD_FAILURE() << "BrowseNext answered " << result.status_code.name();
                break;
            }
            seen.insert(seen.end(), result.references.begin(), result.references.end());
            // Each answer's point replaces the one just sent;
            // BrowseNextOfEveryHeldPointHandsOutTheNextPoints shows that the sent point is used
            // up.
            point = result.continuation_point;
        }
        return seen;
    }

    // Keeps the built server alive for the whole test, so the address space and namespaces the
    // state uses remain valid.
    std::optional<ServerHandle> handle;
    SharedAddressSpace space;
    std::uint16_t ns = 0;
    std::shared_ptr<ServerState> state;
    // Channel id 1 on the test endpoint URL. Other tests build contexts with a third field, the
    // own-client flag, and AnswersBeyondTheChannelsLimitAreRefused sets max_answer_size on a copy.
    ChannelContext channel{1, "opc.tcp://localhost:4840/"};
    // Empty until open_session stores a token; every header() sends whatever it holds.
    NodeId token;
};

// Builds a ReadValueId for one attribute, the Value by default, with no index range.
ReadValueId item(NodeId node, AttributeId attribute = AttributeId::Value) {
    ReadValueId r;
    r.node_id = std::move(node);
    r.attribute_id = static_cast<std::uint32_t>(attribute);
    return r;
}

// GetEndpoints and FindServers are sent with no session and no header token, and both are
// answered. The single endpoint lists the two policies configured in test_settings.
TEST_F(Services, DiscoveryNeedsNoSession) {
    GetEndpointsRequest request;
    auto response = state->handle(channel, request);
    auto* r = std::get_if<GetEndpointsResponse>(&response);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->endpoints.size(), 1u);
    EXPECT_EQ(r->endpoints[0].endpoint_url.str(), "opc.tcp://localhost:4840/");
    EXPECT_EQ(r->endpoints[0].security_mode, MessageSecurityMode::None);
    ASSERT_EQ(r->endpoints[0].user_identity_tokens.size(), 2u);
    EXPECT_EQ(r->endpoints[0].user_identity_tokens[1].token_type, UserTokenType::UserName);

    FindServersRequest find;
    auto found = state->handle(channel, find);
    auto* f = std::get_if<FindServersResponse>(&found);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->servers.size(), 1u);
    EXPECT_EQ(f->servers[0].application_uri.str(), "urn:test");
}

// Walks a session through its states with the same request: no session gives BadSessionIdInvalid,
// created but not activated gives BadSessionNotActivated, activated gives Good, another channel
// gives BadSecureChannelIdInvalid, and closed gives BadSessionIdInvalid again.
TEST_F(Services, SessionStateIsChecked) {
    ReadRequest request;
    request.nodes_to_read.push_back(item(NodeId::numeric(id::Server_ServerStatus_CurrentTime)));
    EXPECT_EQ(service_result(state->handle(channel, request)), status::BadSessionIdInvalid);

    ASSERT_EQ(open_session({}, /*activate=*/false), status::Good);
    // The header is only attached now, after open_session has stored the token of the created
    // session.
    request.request_header = header();
    EXPECT_EQ(service_result(state->handle(channel, request)), status::BadSessionNotActivated);

    ActivateSessionRequest activate;
    activate.request_header = header();
    activate.user_identity_token = ExtensionObject::from(AnonymousIdentityToken{"ANONYMOUS"});
    EXPECT_EQ(service_result(state->handle(channel, activate)), status::Good);
    EXPECT_EQ(service_result(state->handle(channel, request)), status::Good);

    // Another channel may not use the session until it activates it there.
    ChannelContext other{2, channel.endpoint_url};
    // Same token, different channel id: the session stays bound to the channel it was activated
    // on.
    EXPECT_EQ(service_result(state->handle(other, request)), status::BadSecureChannelIdInvalid);

    CloseSessionRequest close;
    close.request_header = header();
    EXPECT_EQ(service_result(state->handle(channel, close)), status::Good);
    EXPECT_EQ(service_result(state->handle(channel, request)), status::BadSessionIdInvalid);
}

// Each identity is tried on a fresh state; without that, the two-session table would fill after
// two Good cases and later cases would see BadTooManySessions.
TEST_F(Services, Identities) {
    struct Case {
        const char* what;
        ExtensionObject token;
        StatusCode expected;
    };
    // The first field names the token policy: the same user under the anonymous policy id is
    // refused as an invalid token. A non-empty fourth field, as in the encrypted case below, is
    // refused the same way.
    UserNameIdentityToken good_user{"USERNAME", "operator", ByteString::from_text("s3cret"), {}};
    UserNameIdentityToken wrong_password{"USERNAME", "operator", ByteString::from_text("x"), {}};
    UserNameIdentityToken unknown_user{"USERNAME", "nobody", ByteString::from_text("s3cret"), {}};
    UserNameIdentityToken wrong_policy{
        "ANONYMOUS", "operator", ByteString::from_text("s3cret"), {}};
    UserNameIdentityToken encrypted{"USERNAME", "operator", ByteString::from_text("s3cret"),
                                    "http://www.w3.org/2001/04/xmlenc#rsa-oaep"};
    std::vector<Case> cases = {
        {"no token", {}, status::Good},
        {"anonymous", ExtensionObject::from(AnonymousIdentityToken{"ANONYMOUS"}), status::Good},
        {"anonymous, unknown policy", ExtensionObject::from(AnonymousIdentityToken{"other"}),
         status::BadIdentityTokenInvalid},
        {"user", ExtensionObject::from(good_user), status::Good},
        {"wrong password", ExtensionObject::from(wrong_password), status::BadUserAccessDenied},
        {"unknown user", ExtensionObject::from(unknown_user), status::BadUserAccessDenied},
        {"user under anonymous policy", ExtensionObject::from(wrong_policy),
         status::BadIdentityTokenInvalid},
        {"encrypted password", ExtensionObject::from(encrypted), status::BadIdentityTokenInvalid},
    };
    for (auto& c : cases) {
        state = make_state();
        // The case name is streamed into the failure message, so a mismatch shows which identity
        // failed.
        EXPECT_EQ(open_session(c.token), c.expected) << c.what;
    }
}

// The endpoint offers only the anonymous policy, so a user-name token for an existing user with
// the right password is refused as BadIdentityTokenInvalid. An empty space and description are
// enough, since only sessions are involved.
TEST(ServicesSettings, UserNameRefusedWhenNoPolicyAllowsIt) {
    auto settings = test_settings();
    settings.endpoints[0].user_token_policy_ids = {kAnonymousPolicyId};
    auto space = std::make_shared<LockedAddressSpace>();
    ServerState state(settings, space, ServerDescription{});
    ChannelContext channel{1, ""};
    CreateSessionRequest create;
    create.requested_session_timeout = 10000;
    // std::get throws if creation does not answer a CreateSessionResponse.
    auto created = std::get<CreateSessionResponse>(state.handle(channel, create));
    ActivateSessionRequest activate;
    activate.request_header.authentication_token = created.authentication_token;
    activate.user_identity_token = ExtensionObject::from(
        UserNameIdentityToken{"USERNAME", "operator", ByteString::from_text("s3cret"), {}});
    EXPECT_EQ(service_result(state.handle(channel, activate)), status::BadIdentityTokenInvalid);
}

// Fills the two-session table with one session per channel, checks that a third is refused, then
// sweeps expired sessions and opens one again.
TEST_F(Services, SessionLimitAndTimeout) {
    // Each on a channel of its own: none holds more than its share.
    ASSERT_EQ(open_session(), status::Good);
    // Each session sits on a channel of its own. Were both on channel 1, that channel would hold
    // more than its share and could give one up to the third request, as
    // AChannelHoldingMoreThanItsShareGivesASessionUp shows, so the refusal would not happen.
    channel.channel_id = 2;
    ASSERT_EQ(open_session(), status::Good);
    channel.channel_id = 3;
    EXPECT_EQ(open_session(), status::BadTooManySessions);
    EXPECT_EQ(state->session_count(), 2u);
    // The minimum time-out is one second; a sweep two seconds later finds both expired.
    EXPECT_EQ(state->expire_sessions(detail::SteadyClock::now() + std::chrono::hours(2)), 2u);
    // With the table emptied, the request on channel 3 gets a session.
    EXPECT_EQ(open_session(), status::Good);
}

TEST_F(Services, UnactivatedSessionsCloseAfterTheActivationTime) {
    // Every slot taken by a session that asked for an hour and was never activated, each on a
    // channel that then went away.
    auto start = detail::SteadyClock::now();
    for (std::uint32_t id : {1u, 2u}) {
        channel.channel_id = id;
        CreateSessionRequest create;
        // One hour in milliseconds.
        create.requested_session_timeout = 60 * 60 * 1000;
        ASSERT_TRUE(std::holds_alternative<CreateSessionResponse>(state->handle(channel, create)));
    }
    // Channel 2 holds only one session, which a channel keeps, so the full table refuses this
    // newcomer.
    EXPECT_EQ(open_session(), status::BadTooManySessions);
    // Closing the channels orphans both sessions without closing them; the count is still 2 until
    // a sweep.
    state->channel_closed(1);
    state->channel_closed(2);

    // The window for an unactivated session is not its requested hour. Nothing has expired 9 s
    // after start, and both have by 11 s, so the bound lies between the two.
    EXPECT_EQ(state->expire_sessions(start + std::chrono::seconds(9)), 0u);
    EXPECT_EQ(state->expire_sessions(start + std::chrono::seconds(11)), 2u);
    // A new channel id, so this session is not mistaken for either orphaned one's channel.
    channel.channel_id = 3;  // a new client
    EXPECT_EQ(open_session(), status::Good);
    // An activated session keeps the time-out it asked for (a minute here).
    EXPECT_EQ(state->expire_sessions(detail::SteadyClock::now() + std::chrono::seconds(30)), 0u);
    EXPECT_EQ(state->session_count(), 1u);
}

// A full table of sessions that asked for an hour: sessions whose channel went away make room
// for a newcomer, the longest idle first; the application's own client gets its session even
// when every session still has its channel.
TEST_F(Services, FullSessionTableMakesRoom) {
    struct Case {
        const char* what;
        bool channel_gone;
        bool own_client;
        StatusCode expected;
    };
    const std::vector<Case> cases = {
        {"outside client, sessions in use", false, false, status::BadTooManySessions},
        {"outside client, sessions orphaned", true, false, status::Good},
        {"own client, sessions in use", false, true, status::Good},
        {"own client, sessions orphaned", true, true, status::Good},
    };
    for (const auto& c : cases) {
        state = make_state();
        std::vector<NodeId> tokens;
        for (int i = 0; i < 2; ++i) {
            // Each on a channel of its own: none holds more than its share.
            channel = ChannelContext{static_cast<std::uint32_t>(10 + i),
                                     "opc.tcp://localhost:4840/", false};
            CreateSessionRequest create;
            create.requested_session_timeout = 60 * 60 * 1000;
            auto created = state->handle(channel, create);
            ASSERT_TRUE(std::holds_alternative<CreateSessionResponse>(created)) << c.what;
            tokens.push_back(std::get<CreateSessionResponse>(created).authentication_token);
            ActivateSessionRequest activate;
            activate.request_header.authentication_token = tokens.back();
            ASSERT_TRUE(
                std::holds_alternative<ActivateSessionResponse>(state->handle(channel, activate)))
                << c.what;
        }
        // The first session is used last, so the second is the longest idle.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // A read with the first session's token on its own channel refreshes its last use. The
        // session at index 1 becomes the longest idle.
        token = tokens[0];
        channel.channel_id = 10;
        read({item(NodeId::string(ns, "Temperature"))});
        // With both channels closed, both sessions are orphaned and may be taken for a newcomer.
        if (c.channel_gone) {
            state->channel_closed(10);
            state->channel_closed(11);
        }

        // The newcomer arrives on channel 2 with the case's own-client flag. An own client is
        // admitted even when both channels are alive.
        channel = ChannelContext{2, "opc.tcp://localhost:4840/", c.own_client};
        EXPECT_EQ(open_session(), c.expected) << c.what;
        // The live-channel cases stop here; the rest checks which orphan was taken.
        if (!c.channel_gone) {
            continue;
        }
        // The count stays 2: one orphan was closed to make room for the newcomer.
        EXPECT_EQ(state->session_count(), 2u) << c.what;
        // The client of the session used last comes back on a new channel and finds it; the
        // other's is gone.
        channel = ChannelContext{3, "opc.tcp://localhost:4840/"};
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            ActivateSessionRequest activate;
            activate.request_header.authentication_token = tokens[i];
            // tokens[0], used last, reactivates on the new channel 3. tokens[1], the longest idle,
            // was the one closed.
            EXPECT_EQ(service_result(state->handle(channel, activate)),
                      i == 0 ? status::Good : status::BadSessionIdInvalid)
                << c.what << ", session " << i;
        }
    }
}

// A full table of activated sessions on live channels: the outside channel holding the most gives
// its least recently used session up to a newcomer while it holds two or more; a channel's only
// session and the application's own client's sessions stay.
TEST_F(Services, AChannelHoldingMoreThanItsShareGivesASessionUp) {
    // One channel's share of the table: how many sessions it opens, and whether it is the
    // application's own client.
    struct Holder {
        int sessions;
        bool own_client;
    };
    struct Case {
        const char* what;
        std::vector<Holder> channels;  // ids 1, 2, ...
        std::uint32_t newcomer;        // the channel the new session is asked on
        StatusCode expected;
        // gives_up is an index into channels (0-based), while channel ids are index plus one. For
        // example, gives_up 1 means channel 2.
        int gives_up;  // the channel whose oldest session is closed, or -1
    };
    const std::vector<Case> cases = {
        {"one channel holds every session", {{3, false}}, 9, status::Good, 0},
        {"the channel holding the most gives, not another",
         {{1, false}, {2, false}},
         9,
         status::Good,
         1},
        {"asked on the crowded channel itself", {{3, false}}, 1, status::Good, 0},
        {"each channel holds one",
         {{1, false}, {1, false}, {1, false}},
         9,
         status::BadTooManySessions,
         -1},
        {"the own client's sessions stay",
         {{2, true}, {1, false}},
         9,
         status::BadTooManySessions,
         -1},
    };
    for (const auto& c : cases) {
        auto settings = test_settings();
        // Three slots, so every case's holders fill the table exactly before the newcomer asks.
        settings.limits.max_sessions = 3;
        state = make_state(settings);
        std::vector<std::vector<NodeId>> tokens;
        for (std::size_t i = 0; i < c.channels.size(); ++i) {
            channel = ChannelContext{static_cast<std::uint32_t>(i + 1), "opc.tcp://localhost:4840/",
                                     c.channels[i].own_client};
            tokens.emplace_back();
            for (int k = 0; k < c.channels[i].sessions; ++k) {
                // open_session creates and activates each session, and its token is recorded per
                // channel in opening order.
                ASSERT_EQ(open_session(), status::Good) << c.what;
                tokens.back().push_back(token);
            }
        }
        // The newcomer is never the own client. In the third case its id is 1, the crowded channel
        // itself.
        channel = ChannelContext{c.newcomer, "opc.tcp://localhost:4840/"};
        EXPECT_EQ(open_session(), c.expected) << c.what;
        // Three either way: a Good case replaced one session, and a refused case added none.
        EXPECT_EQ(state->session_count(), 3u) << c.what;
        // Each session still answers on its channel but the one given up.
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            channel = ChannelContext{static_cast<std::uint32_t>(i + 1), "opc.tcp://localhost:4840/",
                                     c.channels[i].own_client};
            for (std::size_t k = 0; k < tokens[i].size(); ++k) {
                token = tokens[i][k];
                ReadRequest request;
                request.request_header = header();
                request.nodes_to_read = {item(NodeId::string(ns, "Temperature"))};
                // k == 0 marks the channel's first-opened session, its least recently used since
                // no session has been used since opening. In the second case that is channel 2's
                // first session.
                const bool given_up = static_cast<int>(i) == c.gives_up && k == 0;
                EXPECT_EQ(service_result(state->handle(channel, request)),
                          given_up ? status::BadSessionIdInvalid : status::Good)
                    << c.what << ", channel " << i + 1 << ", session " << k;
            }
        }
    }
}

TEST_F(Services, PeerTextsAreShortenedInTheLog) {
    // The number of bytes of a peer's text that a log line keeps before it is shortened.
    const std::size_t kept = detail::kLoggedPeerTextLength;
    // Cut before a two-byte character that would straddle the cut.
    const std::string straddling = std::string(kept - 1, 'n') + "\xc3\xa9" + std::string(9, 'n');
    struct Case {
        const char* what;
        std::string text;
        std::string shown;  // what the log line carries of it
    };
    // The second case shows control bytes (newline, 0x7f) written as \x escapes, so a peer's text
    // stays on its own log line. The long cases show kept bytes, an ellipsis and the full length.
    const Case cases[] = {
        {"a short text", "nobody", "\"nobody\""},
        {"a text that would end the line", "evil\n[uastack-server] forged\x7f",
         "\"evil\\x0a[uastack-server] forged\\x7f\""},
        {"a text of a megabyte", std::string(1024 * 1024, 'u'),
         "\"" + std::string(kept, 'u') + "... (1048576 bytes)\""},
        {"a character across the cut", straddling,
         "\"" + std::string(kept - 1, 'n') + "... (" + std::to_string(kept + 10) + " bytes)\""},
    };
    // Where a peer's text reaches a log line: the name of a session that times out, and the user
    // name of a refused activation.
    const std::function<void(const std::string&)> places[] = {
        [&](const std::string& text) {
            // First place: a session named by the text is created, never activated, and expired an
            // hour later. The sweep logs the session's name.
            CreateSessionRequest create;
            create.session_name = text;
            create.requested_session_timeout = 10000;
            ASSERT_TRUE(
                std::holds_alternative<CreateSessionResponse>(state->handle(channel, create)));
            EXPECT_EQ(state->expire_sessions(detail::SteadyClock::now() + std::chrono::hours(1)),
                      1u);
        },
        [&](const std::string& text) {
            // Second place: a wrong password for a user named by the text is refused, and the
            // refusal logs the user name.
            UserNameIdentityToken user{"USERNAME", text, ByteString::from_text("x"), {}};
            EXPECT_EQ(open_session(ExtensionObject::from(user)), status::BadUserAccessDenied);
        },
    };
    for (const auto& place : places) {
        for (const auto& c : cases) {
            // The existing comment means folding of repeated log lines: a fresh state's log has
            // not seen any line yet, so each case's line is written out.
            state = make_state();  // a log of its own, which folds nothing yet
            ::testing::internal::CaptureStderr();
            place(c.text);
            const std::string log = ::testing::internal::GetCapturedStderr();
            // On a miss, the first 400 bytes of the log are printed beside the case name.
            EXPECT_NE(log.find(c.shown), std::string::npos) << c.what << ": " << log.substr(0, 400);
            // Even for the megabyte text the whole log stays under kept + 200 bytes, so the text
            // is not written in full anywhere in it.
            EXPECT_LT(log.size(), kept + 200) << c.what;
        }
    }
}

// The revised time-out stays within 1000 to 3 600 000 ms. 1500.5 becomes 1500. Zero, negatives,
// -inf and NaN get the minimum; 1e300, +inf and 9.3e18 (just above the largest int64, about
// 9.22e18) get the maximum.
TEST_F(Services, RevisedSessionTimeout) {
    struct Case {
        double requested;
        double revised;  // between the one-second minimum and the one-hour maximum
    };
    // NaN is unordered, comparing false against any bound, so it is a case of its own; it is
    // revised to the minimum.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<Case> cases = {
        {60000, 60000}, {1500.5, 1500},   {0, 1000},      {-5, 1000},        {nan, 1000},
        {-inf, 1000},   {1e300, 3600000}, {inf, 3600000}, {9.3e18, 3600000},
    };
    for (const auto& c : cases) {
        // A fresh state per case keeps the nine created sessions from meeting the two-session
        // limit.
        state = make_state();
        CreateSessionRequest create;
        create.requested_session_timeout = c.requested;
        auto created = state->handle(channel, create);
        auto* r = std::get_if<CreateSessionResponse>(&created);
        ASSERT_NE(r, nullptr) << c.requested;
        EXPECT_EQ(r->revised_session_timeout, c.revised) << c.requested;
    }
}

// All cases go in one Read, and the results are matched to cases by position. Values are checked
// only where a case gives one; statuses are checked for every case.
TEST_F(Services, ReadAttributesOfEveryNodeClass) {
    ASSERT_EQ(open_session(), status::Good);
    struct Case {
        NodeId node;
        AttributeId attribute;
        Variant expected;  // empty: only check the status
        StatusCode status = status::Good;
    };
    const NodeId temperature = NodeId::string(ns, "Temperature");
    // NodeClass 2 is Variable and ValueRank -1 is a scalar in OPC UA. IsAbstract on a variable,
    // Value on a folder, and attribute ids 0 and 99 are each refused per item with
    // BadAttributeIdInvalid.
    std::vector<Case> cases = {
        {temperature, AttributeId::Value, Variant(20.5)},
        {temperature, AttributeId::NodeClass, Variant(std::int32_t{2})},
        {temperature, AttributeId::BrowseName, Variant(QualifiedName(ns, "Temperature"))},
        {temperature, AttributeId::DataType, Variant(NodeId::numeric(id::Double))},
        {temperature, AttributeId::ValueRank, Variant(std::int32_t{-1})},
        {temperature, AttributeId::AccessLevel, Variant(kReadWrite)},
        {temperature, AttributeId::UserAccessLevel, Variant(kReadWrite)},
        {temperature, AttributeId::Historizing, Variant(false)},
        {temperature, AttributeId::IsAbstract, {}, status::BadAttributeIdInvalid},
        {NodeId::numeric(id::ObjectsFolder), AttributeId::EventNotifier, Variant(std::uint8_t{0})},
        {NodeId::numeric(id::ObjectsFolder), AttributeId::DisplayName,
         Variant(LocalizedText::from_text("Objects"))},
        {NodeId::numeric(id::ObjectsFolder), AttributeId::Value, {}, status::BadAttributeIdInvalid},
        {NodeId::numeric(id::FolderType), AttributeId::IsAbstract, Variant(false)},
        {NodeId::numeric(id::BaseDataVariableType), AttributeId::DataType,
         Variant(NodeId::numeric(id::BaseDataType))},
        {NodeId::numeric(id::HierarchicalReferences), AttributeId::Symmetric, Variant(false)},
        {NodeId::numeric(id::HierarchicalReferences), AttributeId::InverseName,
         Variant(LocalizedText::from_text("InverseHierarchicalReferences"))},
        {NodeId::numeric(id::Number), AttributeId::IsAbstract, Variant(true)},
        {NodeId::numeric(id::Server_ServerStatus_State), AttributeId::Value,
         Variant(std::int32_t{0})},
        {NodeId::numeric(id::Server_NamespaceArray), AttributeId::Value,
         Variant(
             std::vector<UaString>{"http://opcfoundation.org/UA/", "urn:test", "urn:test:nodes"})},
        {NodeId::string(ns, "missing"), AttributeId::Value, {}, status::BadNodeIdUnknown},
        {temperature, static_cast<AttributeId>(0), {}, status::BadAttributeIdInvalid},
        {temperature, static_cast<AttributeId>(99), {}, status::BadAttributeIdInvalid},
    };
    std::vector<ReadValueId> items;
    for (const auto& c : cases) {
        items.push_back(item(c.node, c.attribute));
    }
    auto results = read(items);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(to_string(cases[i].node) + " attribute " +
                     std::to_string(static_cast<int>(cases[i].attribute)));
        // A result that carries no status counts as Good, hence value_or.
        EXPECT_EQ(results[i].status.value_or(status::Good), cases[i].status);
        if (!cases[i].expected.is_empty()) {
            ASSERT_TRUE(results[i].value);
            EXPECT_EQ(*results[i].value, cases[i].expected);
        }
    }
}

// With Both, the Value attribute carries source and server timestamps while DisplayName carries no
// source timestamp. Neither gives none. An invalid enum refuses the whole Read, not just its
// items.
TEST_F(Services, ReadTimestampsAndLiveClock) {
    ASSERT_EQ(open_session(), status::Good);
    auto before = DateTime::now();
    auto results = read({item(NodeId::numeric(id::Server_ServerStatus_CurrentTime)),
                         item(NodeId::string(ns, "Temperature")),
                         item(NodeId::string(ns, "Temperature"), AttributeId::DisplayName)},
                        TimestampsToReturn::Both);
    ASSERT_EQ(results.size(), 3u);
    ASSERT_TRUE(results[0].value && results[0].value->get_if<DateTime>());
    // CurrentTime is read live, so its value is at or after the time taken just before the
    // request.
    EXPECT_GE(results[0].value->get_if<DateTime>()->ticks, before.ticks);
    EXPECT_TRUE(results[1].source_timestamp);
    EXPECT_TRUE(results[1].server_timestamp);
    EXPECT_FALSE(results[2].source_timestamp);  // only values carry a source timestamp

    auto neither = read({item(NodeId::string(ns, "Temperature"))}, TimestampsToReturn::Neither);
    EXPECT_FALSE(neither[0].source_timestamp);
    EXPECT_FALSE(neither[0].server_timestamp);

    ReadRequest bad;
    bad.request_header = header();
    bad.timestamps_to_return = TimestampsToReturn::Invalid;
    bad.nodes_to_read.push_back(item(NodeId::string(ns, "Temperature")));
    EXPECT_EQ(service_result(state->handle(channel, bad)), status::BadTimestampsToReturnInvalid);
}

// "1:2" selects elements 1 through 2 inclusive, and "0" the first element. A range on a scalar, or
// "9" past the end of the three-element NamespaceArray, gives BadIndexRangeNoData. The reversed
// "2:1" and the non-numeric "x" give BadIndexRangeInvalid.
TEST_F(Services, ReadIndexRange) {
    ASSERT_EQ(open_session(), status::Good);
    // Builds a Value read with the given index range text.
    auto ranged = [&](NodeId node, const char* range) {
        auto r = item(std::move(node));
        r.index_range = range;
        return r;
    };
    auto results = read({ranged(NodeId::numeric(id::Server_NamespaceArray), "1:2"),
                         ranged(NodeId::numeric(id::Server_NamespaceArray), "0"),
                         ranged(NodeId::string(ns, "Temperature"), "0"),
                         ranged(NodeId::numeric(id::Server_NamespaceArray), "2:1"),
                         ranged(NodeId::numeric(id::Server_NamespaceArray), "x"),
                         ranged(NodeId::numeric(id::Server_NamespaceArray), "9")});
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(*results[0].value, Variant(std::vector<UaString>{"urn:test", "urn:test:nodes"}));
    EXPECT_EQ(*results[1].value, Variant(std::vector<UaString>{"http://opcfoundation.org/UA/"}));
    EXPECT_EQ(results[2].status, status::BadIndexRangeNoData);
    EXPECT_EQ(results[3].status, status::BadIndexRangeInvalid);
    EXPECT_EQ(results[4].status, status::BadIndexRangeInvalid);
    EXPECT_EQ(results[5].status, status::BadIndexRangeNoData);
}

// The cases run in order on one session. The node's own access level is checked before the user's:
// OnlyUserWritable is refused as BadNotWritable even though its user level allows writing.
// UserReadOnly is refused as BadUserAccessDenied.
TEST_F(Services, WriteChecksAccessAndType) {
    ASSERT_EQ(open_session(), status::Good);
    struct Case {
        const char* node;
        Variant value;
        StatusCode expected;
    };
    // For the Double variable only a scalar double passes. A string, an Int32, a one-element array
    // and an empty Variant are all BadTypeMismatch.
    std::vector<Case> cases = {
        {"Temperature", Variant(42.0), status::Good},
        {"Temperature", Variant("text"), status::BadTypeMismatch},
        {"Temperature", Variant(std::int32_t{1}), status::BadTypeMismatch},
        {"Temperature", Variant(std::vector<double>{1.0}), status::BadTypeMismatch},
        {"Temperature", Variant(), status::BadTypeMismatch},
        {"ReadOnly", Variant(2.0), status::BadNotWritable},
        // The node allows writing, the user may not.
        {"UserReadOnly", Variant(2.0), status::BadUserAccessDenied},
        // The user level cannot allow what the node does not.
        {"OnlyUserWritable", Variant(2.0), status::BadNotWritable},
        {"Count", Variant(std::int32_t{9}), status::Good},
        {"Count", Variant(std::uint32_t{9}), status::BadTypeMismatch},
        {"Anything", Variant("any type fits"), status::Good},
        {"Number", Variant(std::int16_t{4}), status::Good},
        {"Number", Variant(false), status::BadTypeMismatch},
        {"missing", Variant(1.0), status::BadNodeIdUnknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write(NodeId::string(ns, c.node), c.value), c.expected) << c.node;
    }
    // The server's own State variable is not writable by a client.
    EXPECT_EQ(write(NodeId::numeric(id::Server_ServerStatus_State), Variant(std::int32_t{1})),
              status::BadNotWritable);
    // A folder has no Value attribute, so the write is refused as an invalid attribute.
    EXPECT_EQ(write(NodeId::numeric(id::ObjectsFolder), Variant(1.0)),
              status::BadAttributeIdInvalid);
    // The only Good Temperature write stored 42.0, and the later refused ones left it there.
    auto results = read({item(NodeId::string(ns, "Temperature"))});
    EXPECT_EQ(*results[0].value, Variant(42.0));
}

// Browses Objects for all references, for variables only, by HasComponent, in pages, and then with
// every continuation point taken, and finally with an unknown node and a reference type that is
// not a reference type.
TEST_F(Services, BrowseObjectsWithSubtypesMasksAndContinuation) {
    ASSERT_EQ(open_session(), status::Good);
    // max_refs 0 puts all matching references in one page with no continuation point.
    auto all = browse(NodeId::numeric(id::ObjectsFolder));
    ASSERT_EQ(all.results.size(), 1u);
    // The Server object and the five variables; HasTypeDefinition is not hierarchical.
    EXPECT_EQ(all.results[0].references.size(), 6u);
    for (const auto& ref : all.results[0].references) {
        EXPECT_TRUE(ref.is_forward);
        EXPECT_NE(ref.reference_type_id, NodeId::numeric(id::HasTypeDefinition));
    }

    // The Variable class mask drops the Server object and leaves the five variables added in
    // SetUp.
    auto variables =
        browse(NodeId::numeric(id::ObjectsFolder), 0, NodeId::numeric(id::HierarchicalReferences),
               static_cast<std::uint32_t>(NodeClass::Variable));
    ASSERT_EQ(variables.results[0].references.size(), 5u);
    const auto& first = variables.results[0].references[0];
    EXPECT_EQ(first.node_class, NodeClass::Variable);
    EXPECT_EQ(first.reference_type_id, NodeId::numeric(id::Organizes));
    EXPECT_EQ(first.node_id.node_id.namespace_index, ns);

    // Only HasComponent (no subtypes of Organizes): the Server object's components.
    auto components = browse(NodeId::numeric(id::Server), 0, NodeId::numeric(id::HasComponent));
    bool has_status = false;
    for (const auto& ref : components.results[0].references) {
        has_status |= ref.node_id.node_id == NodeId::numeric(id::Server_ServerStatus);
    }
    EXPECT_TRUE(has_status);

    // Two at a time: a continuation point, BrowseNext for the rest, then none.
    auto paged = browse(NodeId::numeric(id::ObjectsFolder), 2);
    ASSERT_EQ(paged.results[0].references.size(), 2u);
    ASSERT_FALSE(paged.results[0].continuation_point.is_null());
    EXPECT_EQ(2 + browse_next_to_end(paged.results[0].continuation_point).size(), 6u);

    // Each session holds at most two points; the third browse is refused for that node.
    browse(NodeId::numeric(id::ObjectsFolder), 1);
    browse(NodeId::numeric(id::ObjectsFolder), 1);
    EXPECT_EQ(browse(NodeId::numeric(id::ObjectsFolder), 1).results[0].status_code,
              status::BadNoContinuationPoints);

    auto unknown = browse(NodeId::string(ns, "missing"));
    EXPECT_EQ(unknown.results[0].status_code, status::BadNodeIdUnknown);
    // Double is a data type, not a reference type, so the node's result is
    // BadReferenceTypeIdInvalid.
    auto bad_type = browse(NodeId::numeric(id::ObjectsFolder), 0, NodeId::numeric(id::Double));
    EXPECT_EQ(bad_type.results[0].status_code, status::BadReferenceTypeIdInvalid);
}

// A client holding every point its session may have follows all of them at once, page by
// page: the points a BrowseNext uses go once its answer is out, so they do not count against
// the ones it hands out.
TEST_F(Services, BrowseNextOfEveryHeldPointHandsOutTheNextPoints) {
    ASSERT_EQ(open_session(), status::Good);
    // Two, as set in test_settings; the request below holds exactly that many points.
    const std::size_t limit = test_settings().limits.max_browse_continuation_points;
    BrowseRequest request;
    request.request_header = header();
    request.requested_max_references_per_node = 1;
    // The same description twice, one reference a page, so each result hands out a point and the
    // session's allowance is used up.
    request.nodes_to_browse.assign(limit, forward_browse(NodeId::numeric(id::ObjectsFolder)));
    auto first = std::get<BrowseResponse>(state->handle(channel, request));
    ASSERT_EQ(first.results.size(), limit);
    std::vector<ByteString> points;
    for (const auto& result : first.results) {
        ASSERT_EQ(result.status_code, status::Good);
        ASSERT_FALSE(result.continuation_point.is_null());
        points.push_back(result.continuation_point);
    }
    // The Server object and the five variables, one a page, for each of the nodes.
    std::vector<std::size_t> seen(limit, 1);
    // Five more pages of one reference bring each node to 6. Page 6 carries the last reference and
    // no point.
    for (int page = 2; page <= 6 && !points.empty(); ++page) {
        BrowseNextRequest next;
        next.request_header = header();
        // Both held points go in one request. Were they still counted while the answer hands out
        // new ones, the session would be over its limit of two.
        next.continuation_points = points;
        auto response = std::get<BrowseNextResponse>(state->handle(channel, next));
        ASSERT_EQ(response.results.size(), limit) << "page " << page;
        points.clear();
        for (std::size_t i = 0; i < limit; ++i) {
            const auto& result = response.results[i];
            ASSERT_EQ(result.status_code, status::Good) << "page " << page;
            seen[i] += result.references.size();
            if (!result.continuation_point.is_null() && !result.continuation_point.empty()) {
                points.push_back(result.continuation_point);
            }
        }
        // Pages 2 to 5 each hand out a fresh point per node; page 6 hands out none.
        EXPECT_EQ(points.size(), page < 6 ? limit : 0u) << "page " << page;
    }
    EXPECT_EQ(seen, std::vector<std::size_t>(limit, 6));
}

// A page gathers only the references it carries: the continuation point keeps the place, and
// what follows it is gathered when it is asked for, so a reference added in between shows.
TEST_F(Services, BrowseGathersOnlyThePageItAnswers) {
    const BrowseDescription variables = forward_browse(
        NodeId::numeric(id::ObjectsFolder), NodeId::numeric(id::HierarchicalReferences),
        static_cast<std::uint32_t>(NodeClass::Variable));
    {
        // browse_references is called on a read-locked space with a start index into the node's
        // reference list and a page size. It returns a status, the references, and in next the
        // index where a following page would begin, empty when no later reference passes the
        // description.
        auto r = space->read();
        const auto& held = r->find(NodeId::numeric(id::ObjectsFolder))->references();
        // Returns held.size() when the name is not a target, which would fail the comparisons
        // below.
        auto index_of = [&](const std::string& name) {
            for (std::size_t i = 0; i < held.size(); ++i) {
                if (held[i].target == NodeId::string(ns, name)) {
                    return i;
                }
            }
            return held.size();
        };
        // The first two variables are Temperature and ReadOnly. next then points at the Count
        // reference, the next one that passes the Variable mask.
        auto first = browse_references(*r, variables, 0, 2);
        ASSERT_EQ(first.status, status::Good);
        ASSERT_EQ(first.references.size(), 2u);
        EXPECT_EQ(first.references[1].node_id.node_id, NodeId::string(ns, "ReadOnly"));
        EXPECT_EQ(first.next, index_of("Count"));
        // From Count with no page limit: Count, Anything and Number, and no next.
        auto rest = browse_references(*r, variables, *first.next, 0);
        EXPECT_EQ(rest.references.size(), 3u);
        EXPECT_FALSE(rest.next);
        // Starting at Number with room for one, the page is full, yet next stays empty because no
        // later reference passes.
        auto last = browse_references(*r, variables, index_of("Number"), 1);
        EXPECT_EQ(last.references.size(), 1u);
        EXPECT_FALSE(last.next) << "nothing passes after the last variable";
    }

    ASSERT_EQ(open_session(), status::Good);
    // The session now holds a point after two of the six hierarchical references.
    auto paged = browse(NodeId::numeric(id::ObjectsFolder), 2);
    ASSERT_EQ(paged.results[0].references.size(), 2u);
    {
        auto w = space->write();
        // Added after the first page was answered. The four remaining references and this one make
        // the five BrowseNext returns, with Later last.
        add(*w, "Later", id::Double, 0.0, kReadWrite);
    }
    auto seen = browse_next_to_end(paged.results[0].continuation_point);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen.back().node_id.node_id, NodeId::string(ns, "Later"));
}

// The answer is counted as it is built and refused with BadResponseTooLarge once it would pass
// what the channel carries; continuation points of a refused Browse are given back, and those a
// refused BrowseNext used stay the client's.
TEST_F(Services, AnswersBeyondTheChannelsLimitAreRefused) {
    ASSERT_EQ(open_session(), status::Good);
    BrowseRequest browse_all;
    browse_all.request_header = header();
    // Fifty descriptions, the per-request limit; the answer size alone decides.
    browse_all.nodes_to_browse.assign(50, forward_browse(NodeId::numeric(id::ObjectsFolder)));
    BrowseRequest paged = browse_all;
    paged.requested_max_references_per_node = 1;
    ReadRequest read_all;
    read_all.request_header = header();
    read_all.timestamps_to_return = TimestampsToReturn::Both;
    // Both timestamps on each of the 50 items, so the answer grows with each result.
    read_all.nodes_to_read.assign(50, item(NodeId::string(ns, "Temperature")));
    TranslateBrowsePathsToNodeIdsRequest translate;
    translate.request_header = header();
    BrowsePath path;
    path.starting_node = NodeId::numeric(id::ObjectsFolder);
    RelativePathElement element;
    element.reference_type_id = NodeId::numeric(id::HierarchicalReferences);
    element.include_subtypes = true;
    element.target_name = QualifiedName(ns, "Temperature");
    path.relative_path.elements.push_back(element);
    // Fifty copies of a one-element path from Objects to Temperature.
    translate.browse_paths.assign(50, path);
    // The next page of a paged Browse, its point taken when the row begins.
    auto next_page = [&] {
        BrowseNextRequest next;
        next.request_header = header();
        next.continuation_points.push_back(
            browse(NodeId::numeric(id::ObjectsFolder), 1).results[0].continuation_point);
        return AnyMessage(next);
    };
    // Wraps a fixed request in a generator so every case can be built the same way.
    auto just = [](AnyMessage request) { return [request] { return request; }; };

    struct Case {
        const char* what;
        std::function<AnyMessage()> request;
        // A pair of channel limits, for example 64 KiB and 8 KiB for the unpaged Browse of 50
        // nodes.
        std::size_t fits;    // a channel limit the answer fits in
        std::size_t passes;  // one it does not
    };
    std::vector<Case> cases = {
        {"Browse", just(browse_all), 64 * 1024, 8 * 1024},
        {"paged Browse", just(paged), 16 * 1024, 512},
        {"Read", just(read_all), 4 * 1024, 1024},
        {"TranslateBrowsePaths", just(translate), 4 * 1024, 1024},
        {"BrowseNext", next_page, 4 * 1024, 64},
    };
    // Collects the continuation points an answer hands out, so they can be released and the
    // session's two slots freed. BrowseNext answers are also checked to be Good.
    auto points_of = [](const AnyMessage& answer) {
        std::vector<ByteString> points;
        const std::vector<BrowseResult>* results = nullptr;
        if (const auto* browsed = std::get_if<BrowseResponse>(&answer)) {
            results = &browsed->results;
        } else if (const auto* next = std::get_if<BrowseNextResponse>(&answer)) {
            results = &next->results;
            // The refused BrowseNext left its point where it was.
            EXPECT_EQ(next->results.at(0).status_code, status::Good);
        }
        for (const auto& result : results ? *results : std::vector<BrowseResult>{}) {
            if (!result.continuation_point.empty()) {
                points.push_back(result.continuation_point);
            }
        }
        return points;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built once and sent twice. The retry of BrowseNext uses the same point the refused
        // attempt was given.
        const AnyMessage request = c.request();
        // A copy of the fixture's channel, with the same id as the session's, so only the answer
        // limit differs.
        ChannelContext narrow = channel;
        narrow.max_answer_size = c.passes;
        auto refused = state->handle(narrow, request);
        ASSERT_TRUE(std::holds_alternative<ServiceFault>(refused));
        const auto& fault_header = std::get<ServiceFault>(refused).response_header;
        EXPECT_EQ(fault_header.service_result, status::BadResponseTooLarge);
        // The fault echoes the request handle 7 that header() set.
        EXPECT_EQ(fault_header.request_handle, 7u);

        // The same request on a wider channel goes on where the refused one would have.
        narrow.max_answer_size = c.fits;
        auto answered = state->handle(narrow, request);
        EXPECT_EQ(service_result(answered), status::Good);
        // The encoded answer fits the limit it was given.
        EXPECT_LE(encode_message(answered).size(), c.fits);
        BrowseNextRequest release;
        release.request_header = header();
        release.release_continuation_points = true;
        // Only points the answer actually handed out are released.
        release.continuation_points = points_of(answered);
        if (!release.continuation_points.empty()) {
            state->handle(channel, release);
        }

        // Nothing else is kept: the session's two points are free.
        release.continuation_points.clear();
        for (int i = 0; i < 2; ++i) {
            auto point =
                browse(NodeId::numeric(id::ObjectsFolder), 1).results[0].continuation_point;
            EXPECT_FALSE(point.empty());
            release.continuation_points.push_back(point);
        }
        // Releases those two, so the next case starts with both slots free.
        state->handle(channel, release);
    }
}

// Names in namespace 0 walk the standard Server object down to CurrentTime, and a test variable is
// found by its ns name. An unmatched name gives BadNoMatch and an empty path gives BadNothingToDo,
// each per path.
TEST_F(Services, TranslateBrowsePaths) {
    ASSERT_EQ(open_session(), status::Good);
    auto path = [](std::vector<QualifiedName> names) {
        BrowsePath p;
        p.starting_node = NodeId::numeric(id::ObjectsFolder);
        for (auto& name : names) {
            RelativePathElement e;
            e.reference_type_id = NodeId::numeric(id::HierarchicalReferences);
            e.include_subtypes = true;
            e.target_name = name;
            p.relative_path.elements.push_back(e);
        }
        return p;
    };
    TranslateBrowsePathsToNodeIdsRequest request;
    request.request_header = header();
    request.browse_paths = {
        path({QualifiedName(0, "Server"), QualifiedName(0, "ServerStatus"),
              QualifiedName(0, "CurrentTime")}),
        path({QualifiedName(ns, "Temperature")}),
        path({QualifiedName(0, "Nothing")}),
        path({}),
    };
    auto response =
        std::get<TranslateBrowsePathsToNodeIdsResponse>(state->handle(channel, request));
    ASSERT_EQ(response.results.size(), 4u);
    ASSERT_EQ(response.results[0].targets.size(), 1u);
    EXPECT_EQ(response.results[0].targets[0].target_id.node_id,
              NodeId::numeric(id::Server_ServerStatus_CurrentTime));
    EXPECT_EQ(response.results[1].targets[0].target_id.node_id, NodeId::string(ns, "Temperature"));
    EXPECT_EQ(response.results[2].status_code, status::BadNoMatch);
    EXPECT_EQ(response.results[3].status_code, status::BadNothingToDo);
}

// 51 reads pass the limit of 50 and are refused as a whole; an empty Read gives BadNothingToDo.
// RegisterNodes returns the ids it was given. FindServersOnNetwork is answered
// BadServiceUnsupported.
TEST_F(Services, ItemLimitsAndUnsupportedServices) {
    ASSERT_EQ(open_session(), status::Good);
    ReadRequest request;
    request.request_header = header();
    request.nodes_to_read.assign(51, item(NodeId::string(ns, "Temperature")));
    EXPECT_EQ(service_result(state->handle(channel, request)), status::BadTooManyOperations);
    request.nodes_to_read.clear();
    EXPECT_EQ(service_result(state->handle(channel, request)), status::BadNothingToDo);

    RegisterNodesRequest reg;
    reg.request_header = header();
    reg.nodes_to_register = {NodeId::string(ns, "Temperature")};
    auto registered = std::get<RegisterNodesResponse>(state->handle(channel, reg));
    EXPECT_EQ(registered.registered_node_ids, reg.nodes_to_register);

    FindServersOnNetworkRequest other;
    other.request_header = header();
    EXPECT_EQ(service_result(state->handle(channel, other)), status::BadServiceUnsupported);
}

// Each service takes as many operations as its limit and refuses one more, and the limits read
// back from the Server object are the ones enforced. The limits differ, so that one service
// checked or published with another's limit shows.
TEST_F(Services, OperationLimitsAreEnforcedAndPublished) {
    auto settings = test_settings();
    settings.limits.max_nodes_per_read = 7;
    settings.limits.max_nodes_per_write = 6;
    settings.limits.max_nodes_per_browse = 5;
    settings.limits.max_nodes_per_translate = 4;
    settings.limits.max_nodes_per_register_nodes = 3;
    // The state comes from detail::build_state with these settings, and the test reads back what
    // that state publishes under the Server object.
    auto built = detail::build_state(settings);
    ASSERT_TRUE(built) << built.error();
    state = *built;
    ASSERT_EQ(open_session(), status::Good);

    // ServiceLevel is a single node repeated in each request. Only the service result is checked,
    // so per-item statuses such as a refused write do not matter here.
    const NodeId level = NodeId::numeric(id::Server_ServiceLevel);
    BrowsePath to_server;
    to_server.starting_node = NodeId::numeric(id::ObjectsFolder);
    RelativePathElement element;
    element.reference_type_id = NodeId::numeric(id::Organizes);
    element.target_name = QualifiedName(0, "Server");
    to_server.relative_path.elements.push_back(element);
    struct Case {
        const char* service;
        std::size_t limit;
        // The NodeId of the Server object's variable that publishes this service's limit.
        std::uint32_t published;
        std::function<AnyMessage(std::size_t)> request;
    };
    const std::vector<Case> cases = {
        {"Read", 7, id::Server_ServerCapabilities_OperationLimits_MaxNodesPerRead,
         [&](std::size_t n) {
             ReadRequest r;
             r.request_header = header();
             r.nodes_to_read.assign(n, item(level));
             return AnyMessage(r);
         }},
        {"Write", 6, id::Server_ServerCapabilities_OperationLimits_MaxNodesPerWrite,
         [&](std::size_t n) {
             WriteRequest r;
             r.request_header = header();
             WriteValue value;
             value.node_id = level;
             value.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
             value.value = DataValue(Variant(std::uint8_t{1}));
             r.nodes_to_write.assign(n, value);
             return AnyMessage(r);
         }},
        {"Browse", 5, id::Server_ServerCapabilities_OperationLimits_MaxNodesPerBrowse,
         [&](std::size_t n) {
             BrowseRequest r;
             r.request_header = header();
             r.nodes_to_browse.assign(n, forward_browse(NodeId::numeric(id::ObjectsFolder)));
             return AnyMessage(r);
         }},
        {"BrowseNext", 5, id::Server_ServerCapabilities_OperationLimits_MaxNodesPerBrowse,
         [&](std::size_t n) {
             BrowseNextRequest r;
             r.request_header = header();
             // A made-up three-byte point repeated. Only the count is judged at service level;
             // each item gets its own status.
             r.continuation_points.assign(n, ByteString(std::vector<std::uint8_t>{1, 2, 3}));
             return AnyMessage(r);
         }},
        {"TranslateBrowsePaths", 4,
         id::Server_ServerCapabilities_OperationLimits_MaxNodesPerTranslateBrowsePathsToNodeIds,
         [&](std::size_t n) {
             TranslateBrowsePathsToNodeIdsRequest r;
             r.request_header = header();
             r.browse_paths.assign(n, to_server);
             return AnyMessage(r);
         }},
        {"RegisterNodes", 3, id::Server_ServerCapabilities_OperationLimits_MaxNodesPerRegisterNodes,
         [&](std::size_t n) {
             RegisterNodesRequest r;
             r.request_header = header();
             r.nodes_to_register.assign(n, level);
             return AnyMessage(r);
         }},
        {"UnregisterNodes", 3,
         id::Server_ServerCapabilities_OperationLimits_MaxNodesPerRegisterNodes,
         [&](std::size_t n) {
             UnregisterNodesRequest r;
             r.request_header = header();
             r.nodes_to_unregister.assign(n, level);
             return AnyMessage(r);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        // Exactly the limit is answered Good, and one more is refused as a whole with
        // BadTooManyOperations.
        EXPECT_EQ(service_result(state->handle(channel, c.request(c.limit))), status::Good);
        EXPECT_EQ(service_result(state->handle(channel, c.request(c.limit + 1))),
                  status::BadTooManyOperations);
        auto published = read({item(NodeId::numeric(c.published))});
        ASSERT_EQ(published.size(), 1u);
        // The published value is a UInt32 equal to the limit just enforced. The read itself has
        // one item, well within the Read limit of 7.
        EXPECT_EQ(published[0].value, Variant(static_cast<std::uint32_t>(c.limit)));
    }
}

// A path as long as the bound is walked; one element more is refused for that path alone,
// before any of it is walked, while the request's other paths are answered.
TEST_F(Services, RelativePathsAreBounded) {
    ASSERT_EQ(open_session(), status::Good);
    // The default bound, since test_settings leaves max_relative_path_elements unchanged.
    const std::size_t bound = ServerLimits{}.max_relative_path_elements;
    // Server, ServerStatus, Server, ...: each element steps back and forth between the two.
    auto path = [](std::size_t elements) {
        BrowsePath p;
        p.starting_node = NodeId::numeric(id::Server);
        for (std::size_t i = 0; i < elements; ++i) {
            RelativePathElement e;
            e.reference_type_id = NodeId::numeric(id::HasComponent);
            e.is_inverse = i % 2 == 1;
            e.target_name = QualifiedName(0, i % 2 == 0 ? "ServerStatus" : "Server");
            p.relative_path.elements.push_back(e);
        }
        return p;
    };
    struct Case {
        std::size_t elements;
        StatusCode status;
    };
    // All four paths go in one request. The two over the bound fail alone, and the two within it
    // still resolve.
    const Case cases[] = {{bound - 1, status::Good},
                          {bound, status::Good},
                          {bound + 1, status::BadTooManyOperations},
                          {10 * bound, status::BadTooManyOperations}};
    TranslateBrowsePathsToNodeIdsRequest request;
    request.request_header = header();
    for (const auto& c : cases) {
        request.browse_paths.push_back(path(c.elements));
    }
    auto response =
        std::get<TranslateBrowsePathsToNodeIdsResponse>(state->handle(channel, request));
    ASSERT_EQ(response.results.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].elements);
        EXPECT_EQ(response.results[i].status_code, cases[i].status);
        // A refused path has no targets; a resolved one has exactly one.
        EXPECT_EQ(response.results[i].targets.size(), cases[i].status.is_good() ? 1u : 0u);
    }
}

// A node with thousands of references: every path through it and every Browse of it is walked
// in steps of bounded work, and the answer is the one walked at once. The steps' work is
// counted by the job, not timed.
class HubServices : public Services {
  protected:
    // Five thousand leaves, enough that one element of a path or one Browse spans many steps.
    static constexpr std::size_t kLeaves = 5000;
    void SetUp() override {
        Services::SetUp();
        auto w = space->write();
        w->insert(std::make_unique<Object>(NodeId::string(ns, "Hub"), QualifiedName(ns, "Hub"),
                                           LocalizedText::from_text("Hub")));
        for (std::size_t i = 0; i < kLeaves; ++i) {
            // Each leaf has its own NodeId but all share the browse name Leaf, so a path element
            // naming Leaf matches every one.
            const NodeId leaf = NodeId::string(ns, "Leaf" + std::to_string(i));
            w->insert_variable(
                VariableBuilder(leaf, QualifiedName(ns, "Leaf"), LocalizedText::from_text("Leaf"))
                    .build());
            w->insert_reference(NodeId::string(ns, "Hub"), NodeId::numeric(id::Organizes), leaf);
        }
    }

    // Answers `request` step by step; checks that no step did more than one step's work (and
    // what its last unit may pass it by), and returns the answer with the steps it took.
    std::pair<AnyMessage, std::size_t> in_steps(const AnyMessage& request) {
        std::size_t steps = 0;
        auto answer = state->handle(channel, request, [&](const detail::AnswerJob& job) {
            ++steps;
            EXPECT_LE(job.last_step_work(), detail::kStepWork + kLastUnit);
        });
        return {std::move(answer), steps};
    }
    // The most one charge may pass the budget by: a gathered reference, or a path's names.
    static constexpr std::size_t kLastUnit = 1 + kGatheredReferenceWork + kReachedNodeWork + 32;
};

TEST_F(HubServices, PathsThroughAHubAreWalkedInBoundedSteps) {
    ASSERT_EQ(open_session(), status::Good);
    // Hub, every leaf, Hub, every leaf, ...: each element looks at every reference of the hub
    // or of all its leaves, null reference types with every subtype.
    auto path = [](std::size_t elements, std::uint16_t ns) {
        BrowsePath p;
        p.starting_node = NodeId::string(ns, "Hub");
        for (std::size_t i = 0; i < elements; ++i) {
            RelativePathElement e;
            e.is_inverse = i % 2 == 1;
            e.target_name = QualifiedName(ns, i % 2 == 0 ? "Leaf" : "Hub");
            p.relative_path.elements.push_back(e);
        }
        return p;
    };
    struct Case {
        std::size_t elements;
        std::size_t targets;
    };
    // One element reaches all 5000 leaves; two come back to the single Hub. Thirty-one, being odd,
    // ends on the leaves again.
    for (const Case c : {Case{1, kLeaves}, Case{2, 1}, Case{31, kLeaves}}) {
        SCOPED_TRACE(c.elements);
        TranslateBrowsePathsToNodeIdsRequest request;
        request.request_header = header();
        // Two identical paths, so the step count covers both and the bound below doubles.
        request.browse_paths = {path(c.elements, ns), path(c.elements, ns)};
        auto [answer, steps] = in_steps(request);
        auto* response = std::get_if<TranslateBrowsePathsToNodeIdsResponse>(&answer);
        ASSERT_NE(response, nullptr) << service_result(answer).name();
        // Each element of the path looks at about kLeaves references.
        EXPECT_GE(steps, 2 * c.elements * kLeaves / detail::kStepWork);
        BrowsePathResult whole;
        {
            auto r = space->read();
            // The same path walked in one go on a read-locked space serves as the answer each
            // stepped result must equal, target for target.
            whole = translate_browse_path(*r, request.browse_paths[0],
                                          ServerLimits{}.max_relative_path_elements);
        }
        for (const auto& result : response->results) {
            EXPECT_EQ(result.status_code, status::Good);
            EXPECT_EQ(result.targets.size(), c.targets);
            EXPECT_EQ(result.targets, whole.targets);
        }
    }
}

TEST_F(HubServices, ABrowseOfAHubIsGatheredInBoundedSteps) {
    ASSERT_EQ(open_session(), status::Good);
    auto hub = [&](std::uint32_t class_mask) {
        // References with its subtypes matches every reference type, so only the class mask and
        // the page size filter.
        return forward_browse(NodeId::string(ns, "Hub"), NodeId::numeric(id::References),
                              class_mask);
    };
    struct Case {
        const char* what;
        BrowseDescription description;
        std::uint32_t max_references;
        std::size_t references;  // in the first page
        bool continued;
        std::size_t steps;  // at least
    };
    // All 5000 references in one page; none through a Method mask, in at least one step; and 4000
    // in the first page with a continuation point.
    const Case cases[] = {
        {"every reference", hub(0), 0, kLeaves, false,
         kLeaves * kGatheredReferenceWork / detail::kStepWork},
        {"none passes the class mask", hub(static_cast<std::uint32_t>(NodeClass::Method)), 0, 0,
         false, 1},
        {"pages", hub(0), 4000, 4000, true, 4000 * kGatheredReferenceWork / detail::kStepWork},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BrowseRequest request;
        request.request_header = header();
        request.requested_max_references_per_node = c.max_references;
        request.nodes_to_browse = {c.description};
        auto [answer, steps] = in_steps(request);
        auto* response = std::get_if<BrowseResponse>(&answer);
        ASSERT_NE(response, nullptr) << service_result(answer).name();
        EXPECT_GE(steps, c.steps);
        ASSERT_EQ(response->results.size(), 1u);
        const auto& result = response->results[0];
        EXPECT_EQ(result.status_code, status::Good);
        EXPECT_EQ(result.continuation_point.empty(), !c.continued);
        BrowsedReferences whole;
        {
            auto r = space->read();
            // The same description and page size, gathered at once from index 0, is compared
            // reference by reference with the stepped answer.
            whole = browse_references(*r, c.description, 0, c.max_references);
        }
        EXPECT_EQ(result.references, whole.references);
        EXPECT_EQ(result.references.size(), c.references);
        if (c.continued) {
            // The next page is gathered in bounded steps too, from where the first one ended.
            BrowseNextRequest next;
            next.request_header = header();
            next.continuation_points = {result.continuation_point};
            auto [rest, next_steps] = in_steps(next);
            auto* page = std::get_if<BrowseNextResponse>(&rest);
            ASSERT_NE(page, nullptr) << service_result(rest).name();
            EXPECT_GE(next_steps, 1u);
            // The second page picks up where the first ended: 5000 - 4000 = 1000 references and no
            // further point.
            EXPECT_EQ(page->results.at(0).references.size(), kLeaves - c.references);
            EXPECT_TRUE(page->results.at(0).continuation_point.empty());
        }
    }
}

// A Write larger than a step is answered in several, holding the write lock for one step at a
// time: between two steps a reader gets in and sees the items written so far. Its results come
// in the order of its items, and the last write of a variable is the one that stays.
TEST_F(Services, AWriteIsAnsweredInStepsWithItsResultsInOrder) {
    auto settings = test_settings();
    // The Write limit is three steps' worth of items, so the request that fills it cannot be
    // answered in fewer than three steps.
    settings.limits.max_nodes_per_write = 3 * detail::kStepWork / detail::kWriteItemWork;
    state = make_state(settings);
    ASSERT_EQ(open_session(), status::Good);
    auto value = [](const std::string& node, std::uint16_t ns, Variant v) {
        WriteValue w;
        w.node_id = NodeId::string(ns, node);
        w.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
        w.value = DataValue(std::move(v));
        return w;
    };
    WriteRequest request;
    request.request_header = header();
    std::vector<StatusCode> expected;
    for (std::size_t i = 0; i < settings.limits.max_nodes_per_write; ++i) {
        // A repeating pattern of four: a Good write, a read-only node, a Double written into the
        // Int32 Count, and an unknown node.
        switch (i % 4) {
            case 0:
                request.nodes_to_write.push_back(
                    value("Temperature", ns, Variant(static_cast<double>(i))));
                expected.push_back(status::Good);
                break;
            case 1:
                request.nodes_to_write.push_back(value("ReadOnly", ns, Variant(1.0)));
                expected.push_back(status::BadNotWritable);
                break;
            case 2:
                request.nodes_to_write.push_back(value("Count", ns, Variant(1.0)));
                expected.push_back(status::BadTypeMismatch);
                break;
            default:
                request.nodes_to_write.push_back(value("Missing", ns, Variant(1.0)));
                expected.push_back(status::BadNodeIdUnknown);
                break;
        }
    }
    std::vector<double> seen_between;
    // Runs between steps. try_read succeeds only if the Write released its lock, and records
    // Temperature's value as it stands, or -1 if it has none.
    auto answer = state->handle(channel, request, [&](const detail::AnswerJob&) {
        auto reader = space->try_read();
        ASSERT_TRUE(reader) << "the write lock was held beyond the step";
        const auto held = (*reader)->read_value(NodeId::string(ns, "Temperature")).value;
        seen_between.push_back(held ? *held->get_if<double>() : -1.0);
    });
    auto* response = std::get_if<WriteResponse>(&answer);
    ASSERT_NE(response, nullptr) << service_result(answer).name();
    // Results come back in the order of the items, the pattern above included.
    EXPECT_EQ(response->results, expected);
    ASSERT_GE(seen_between.size(), 3u) << "the Write was not sliced";
    // A later step wrote a larger index than an earlier one, so the steps each wrote something.
    EXPECT_LT(seen_between.front(), seen_between.back()) << "a step wrote nothing";
    auto last = space->read()->read_value(NodeId::string(ns, "Temperature")).value;
    ASSERT_TRUE(last);
    // The last Temperature item has the largest multiple of 4 below the item count. For example,
    // 10 items give (10 - 1) / 4 × 4 = 8.
    EXPECT_EQ(*last, Variant(static_cast<double>((request.nodes_to_write.size() - 1) / 4 * 4)));
}

// Each change alone makes Server::build fail and give a non-empty error message: no URI, no
// endpoint, any security other than none, an unknown token policy, a self-signed certificate, a
// repeated node manager, or no session kept per channel.
TEST(ServerBuild, RefusesSettingsItCannotServe) {
    struct Case {
        const char* what;
        std::function<void(ServerSettings&)> change;
    };
    std::vector<Case> cases = {
        {"empty URI", [](ServerSettings& s) { s.application_uri.clear(); }},
        {"no endpoints", [](ServerSettings& s) { s.endpoints.clear(); }},
        {"secure policy",
         [](ServerSettings& s) {
             s.endpoints[0].security_policy_uri =
                 "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
         }},
        {"sign mode",
         [](ServerSettings& s) { s.endpoints[0].security_mode = MessageSecurityMode::Sign; }},
        {"unknown token policy",
         [](ServerSettings& s) { s.endpoints[0].user_token_policy_ids = {"CERTIFICATE"}; }},
        {"self-signed certificate", [](ServerSettings& s) { s.create_self_signed_cert = true; }},
        {"duplicate manager",
         [](ServerSettings& s) { s.node_managers.push_back(s.node_managers[0]); }},
        {"no session kept per channel",
         [](ServerSettings& s) { s.limits.sessions_kept_per_channel = 0; }},
    };
    for (const auto& c : cases) {
        auto settings = test_settings();
        c.change(settings);
        auto built = Server::build(settings);
        EXPECT_FALSE(built) << c.what;
        // The error is only read when the build failed.
        if (!built) {
            EXPECT_FALSE(built.error().empty());
        }
    }
}

TEST(ServerBuild, NamespacesAndNodeManagers) {
    auto settings = test_settings();
    // A manager on the application's own URI shares index 1 instead of adding a namespace;
    // "urn:extra" gets 2, and an unknown URI gives no index.
    settings.node_managers = {{"same", "urn:test"}, {"extra", "urn:extra"}};
    auto built = Server::build(settings);
    ASSERT_TRUE(built) << built.error();
    auto& handle = built->handle;
    EXPECT_EQ(handle.namespace_index("http://opcfoundation.org/UA/"), 0);
    EXPECT_EQ(handle.namespace_index("urn:test"), 1);
    EXPECT_EQ(handle.namespace_index("urn:extra"), 2);
    EXPECT_FALSE(handle.namespace_index("urn:none"));
    ASSERT_NE(handle.simple_node_manager("same"), nullptr);
    EXPECT_EQ(handle.simple_node_manager("same")->namespace_index(), 1);
    EXPECT_EQ(handle.simple_node_manager("missing"), nullptr);
    // Managers are found by name, and every manager works on the server's one address space.
    EXPECT_EQ(handle.simple_node_manager("extra")->address_space(), handle.address_space());
    EXPECT_FALSE(handle.is_cancelled());
    handle.cancel();
    // handle is a reference into built, so cancelling through it is seen through built->handle.
    EXPECT_TRUE(built->handle.is_cancelled());
}

}  // namespace
}  // namespace uastack::server
