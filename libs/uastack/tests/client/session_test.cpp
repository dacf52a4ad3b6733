// Session building and identity tokens, without a server.

#include <gtest/gtest.h>

#include "identity_token.hpp"
#include "session_test_support.hpp"

namespace uastack_test {
namespace {

Client test_client() {
    auto client = Client::build(test_settings());
    EXPECT_TRUE(client.ok());
    return std::move(*client);
}

// Build reports every problem in one list, in this order, rather than stopping at the first.
TEST(ClientBuild, RefusedSettingsGiveEveryComplaint) {
    ClientSettings settings = test_settings();
    settings.application_uri.clear();
    settings.request_timeout = 0ms;
    auto client = Client::build(settings);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error(),
              (std::vector<std::string>{"the application URI is empty",
                                        "the request time-out must be longer than 0 ms"}));
}

// Each case is refused by new_session itself, with no network exchange. Only a substring of the
// message is matched.
TEST(NewSession, RefusesWhatItCannotServeBeforeAnyExchange) {
    Client client = test_client();
    struct Case {
        EndpointSpec endpoint;
        const char* error;
    };
    // The cases are: a URL that is not opc.tcp, port 99999 above 65535, an unsupported security
    // policy, and a mode other than None.
    const Case cases[] = {
        {{"http://localhost:4840"},
         "invalid endpoint URL \"http://localhost:4840\": it must begin with opc.tcp://"},
        {{"opc.tcp://localhost:99999"}, "is not a number from 1 to 65535"},
        {{"opc.tcp://localhost:4840", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"},
         "security policy \"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256\" is not "
         "supported"},
        {{"opc.tcp://localhost:4840", transport::kSecurityPolicyNone,
          MessageSecurityMode::SignAndEncrypt},
         "message security mode SignAndEncrypt is not supported (only None)"},
    };
    for (const Case& c : cases) {
        auto made = client.new_session(c.endpoint, Identity::anonymous());
        ASSERT_FALSE(made.ok()) << c.endpoint.url;
        EXPECT_NE(made.error().find(c.error), std::string::npos) << made.error();
    }
}

// new_session returns the session and its event loop without running the loop. The session
// therefore stays Connecting, and every call fails at once.
TEST(NewSession, CallsBeforeTheLoopConnectsFailAtOnce) {
    runtime::ThreadPool pool(2);
    Client client = test_client();
    auto made = client.new_session(EndpointSpec{"opc.tcp://127.0.0.1:4840"}, Identity::anonymous());
    ASSERT_TRUE(made.ok());
    auto session = made->session;
    EXPECT_EQ(session->state(), SessionState::Connecting);
    auto read = run_task(
        pool, session->read({value_of(NodeId::numeric(2258))}, TimestampsToReturn::Both, 0));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), status::BadNotConnected);
    auto browsed = run_task(pool, session->browse({variables_below_objects()}, 10));
    EXPECT_EQ(browsed.error(), status::BadNotConnected);
    // Even an empty write is refused while the session is not connected.
    auto written = run_task(pool, session->write({}));
    EXPECT_EQ(written.error(), status::BadNotConnected);
}

// The loop is spawned only after its session has been released, and it must then end within 2 s
// without connecting.
TEST(NewSession, ALoopWhoseSessionIsAlreadyReleasedEndsAtOnce) {
    runtime::ThreadPool pool(2);
    Client client = test_client();
    auto made = client.new_session(EndpointSpec{"opc.tcp://127.0.0.1:4840"}, Identity::anonymous());
    ASSERT_TRUE(made.ok());
    made->session.reset();
    auto loop = runtime::spawn_with_handle(pool.executor(), std::move(made->event_loop));
    EXPECT_TRUE(loop_ends_within(loop, 2000ms));
}

// --- identity tokens -------------------------------------------------------------------------

const char* const kNone = transport::kSecurityPolicyNone;
const char* const kBasic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";

// A null security_policy leaves security_policy_uri unset on the policy.
UserTokenPolicy policy(const char* id, UserTokenType type, const char* security_policy) {
    UserTokenPolicy p;
    p.policy_id = id;
    p.token_type = type;
    if (security_policy) {
        p.security_policy_uri = security_policy;
    }
    return p;
}

EndpointDescription endpoint(const char* url, MessageSecurityMode mode, const char* security,
                             std::vector<UserTokenPolicy> policies) {
    EndpointDescription e;
    e.endpoint_url = url;
    e.security_mode = mode;
    e.security_policy_uri = security;
    e.user_identity_tokens = std::move(policies);
    return e;
}

// Two endpoints share the URL. The secure one is listed first, yet the token takes its policy id
// from the None endpoint.
TEST(IdentityToken, PolicyIdComesFromTheNoneEndpointForTheTokenType) {
    CreateSessionResponse session;
    session.server_endpoints = {
        endpoint("opc.tcp://h:1", MessageSecurityMode::SignAndEncrypt, kBasic256Sha256,
                 {policy("secure-anon", UserTokenType::Anonymous, nullptr),
                  policy("secure-user", UserTokenType::UserName, nullptr)}),
        endpoint("opc.tcp://h:1", MessageSecurityMode::None, kNone,
                 {policy("anon-none", UserTokenType::Anonymous, nullptr),
                  policy("user-plain", UserTokenType::UserName, kNone)}),
    };
    auto anonymous =
        client::detail::make_identity_token(Identity::anonymous(), session, "opc.tcp://h:1");
    ASSERT_TRUE(anonymous.ok());
    ASSERT_NE(anonymous->get_if<AnonymousIdentityToken>(), nullptr);
    EXPECT_EQ(anonymous->get_if<AnonymousIdentityToken>()->policy_id, UaString("anon-none"));

    auto user = client::detail::make_identity_token(Identity::user_name("u", "secret"), session,
                                                    "opc.tcp://h:1");
    ASSERT_TRUE(user.ok());
    const auto* token = user->get_if<UserNameIdentityToken>();
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->policy_id, UaString("user-plain"));
    EXPECT_EQ(token->user_name, UaString("u"));
    // The password goes as plain text with no encryption algorithm, because its policy is None.
    EXPECT_EQ(token->password, ByteString::from_text("secret"));  // allowed only under None
    EXPECT_TRUE(token->encryption_algorithm.is_null());
}

// The only endpoint offers two user-name policies, one asking for encryption and one with an
// unknown URI, and no anonymous policy.
TEST(IdentityToken, WithoutAMatchingPolicyOrCertificateNothingIsSent) {
    CreateSessionResponse session;
    session.server_endpoints = {endpoint(
        "opc.tcp://h:1", MessageSecurityMode::None, kNone,
        {policy("user-encrypted", UserTokenType::UserName, kBasic256Sha256),
         policy("user-unknown", UserTokenType::UserName, "http://example.com/Policy#Unknown")})};
    // No anonymous policy offered.
    auto anonymous =
        client::detail::make_identity_token(Identity::anonymous(), session, "opc.tcp://h:1");
    ASSERT_FALSE(anonymous.ok());
    EXPECT_EQ(anonymous.error(), status::BadIdentityTokenInvalid);
    // An encrypting policy but no server certificate: the password is not sent in the clear.
    auto user = client::detail::make_identity_token(Identity::user_name("u", "p"), session,
                                                    "opc.tcp://h:1");
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error(), status::BadCertificateInvalid);

    // Removing the encrypting policy leaves only the unknown URI. That policy is refused as
    // invalid rather than treated as a missing certificate.
    session.server_endpoints[0].user_identity_tokens.erase(
        session.server_endpoints[0].user_identity_tokens.begin());
    auto unknown = client::detail::make_identity_token(Identity::user_name("u", "p"), session,
                                                       "opc.tcp://h:1");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), status::BadIdentityTokenInvalid);
}

}  // namespace
}  // namespace uastack_test

namespace {
// The certificate folders the tests lay out are removed when the run ends.
class RemoveTestPki : public ::testing::Environment {
  public:
    // The error_code overload of remove_all is used, so a missing folder or a removal error does
    // not throw during teardown.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(uastack_test::test_pki_dir(), ignored);
    }
};
// Registering in a static initialiser adds the environment before the tests run. gtest takes
// ownership of the object created with new.
const auto* const remove_test_pki = ::testing::AddGlobalTestEnvironment(new RemoveTestPki);
}  // namespace
