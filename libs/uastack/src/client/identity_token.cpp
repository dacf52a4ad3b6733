/*
 * Builds the user identity token for ActivateSession from the endpoints and token policies in the
 * CreateSession answer. offered_policies collects the policies of one token type, ordered by how
 * well their endpoint matches a None channel. user_name_policy_rank scores user-name policies so
 * that make_identity_token can take the lowest rank. An anonymous identity takes the first offered
 * policy id. A password goes in the clear only under a None policy; otherwise it is encrypted with
 * the server certificate and nonce.
 */
#include "identity_token.hpp"

#include <limits>
#include <optional>

#include "uastack/status_codes.hpp"
#include "user_token_crypto.hpp"

namespace uastack::client::detail {

namespace {

// True only when both the message mode and the security policy URI are None.
bool is_none_endpoint(const EndpointDescription& endpoint) {
    return endpoint.security_mode == MessageSecurityMode::None &&
           is_security_policy_none(endpoint.security_policy_uri.str());
}

// The token policies of one type, from the endpoints that match our channel best: the None
// endpoint with our URL, then any None endpoint, and only if there is none, all endpoints.
std::vector<UserTokenPolicy> offered_policies(const CreateSessionResponse& session,
                                              std::string_view endpoint_url, UserTokenType type) {
    // Pointers into session.server_endpoints; this order decides which anonymous policy is used
    // and which user-name policy wins a tie.
    std::vector<const EndpointDescription*> ordered;
    for (const auto& e : session.server_endpoints) {
        if (is_none_endpoint(e) && e.endpoint_url.str() == endpoint_url) {
            ordered.push_back(&e);
        }
    }
    for (const auto& e : session.server_endpoints) {
        if (is_none_endpoint(e) && e.endpoint_url.str() != endpoint_url) {
            ordered.push_back(&e);
        }
    }
    // Example: a server that lists only Sign endpoints leaves both passes empty, so policies from
    // all of its endpoints are used.
    if (ordered.empty()) {
        for (const auto& e : session.server_endpoints) {
            ordered.push_back(&e);
        }
    }
    std::vector<UserTokenPolicy> policies;
    for (const auto* e : ordered) {
        for (const auto& p : e->user_identity_tokens) {
            if (p.token_type == type) {
                policies.push_back(p);
            }
        }
    }
    return policies;
}

// Lower is better: encrypted with OAEP, encrypted with PKCS#1 v1.5, in the clear. Unknown
// security policies cannot be served.
std::optional<int> user_name_policy_rank(const UserTokenPolicy& policy) {
    const std::string& uri = policy.security_policy_uri.str();
    // Example: policies ranked 2, 0 and 1 give the one ranked 0; a policy whose URI has no known
    // encryption gets nullopt and is never chosen.
    if (is_security_policy_none(uri)) {
        return 2;
    }
    auto encryption = secret_encryption_for(uri);
    if (!encryption) {
        return std::nullopt;
    }
    return encryption->padding == SecretEncryption::Padding::Pkcs1 ? 1 : 0;
}

}  // namespace

runtime::Result<ExtensionObject, StatusCode> make_identity_token(
    const Identity& identity, const CreateSessionResponse& session, std::string_view endpoint_url) {
    if (identity.kind() == Identity::Kind::Anonymous) {
        auto policies = offered_policies(session, endpoint_url, UserTokenType::Anonymous);
        // A server that lists no endpoints at all still gets a token, with the policy id
        // "anonymous"; listed endpoints offering no anonymous policy fail the call.
        if (policies.empty() && !session.server_endpoints.empty()) {
            return runtime::Err(status::BadIdentityTokenInvalid);
        }
        AnonymousIdentityToken token;
        token.policy_id = policies.empty() ? UaString("anonymous") : policies.front().policy_id;
        return ExtensionObject::from(std::move(token));
    }

    const UserTokenPolicy* chosen = nullptr;
    // Strict < keeps the first of equal ranks, so endpoint order breaks ties.
    int best = std::numeric_limits<int>::max();
    auto policies = offered_policies(session, endpoint_url, UserTokenType::UserName);
    for (const auto& policy : policies) {
        auto rank = user_name_policy_rank(policy);
        if (rank && *rank < best) {
            best = *rank;
            // chosen points into policies, which lives until the function returns.
            chosen = &policy;
        }
    }
    if (chosen == nullptr) {
        return runtime::Err(status::BadIdentityTokenInvalid);
    }

    UserNameIdentityToken token;
    token.policy_id = chosen->policy_id;
    token.user_name = UaString(identity.user());
    const std::string& password = identity.password();
    const auto* password_bytes = reinterpret_cast<const uint8_t*>(password.data());
    // A clear password is copied byte for byte, with no encryption algorithm set.
    if (is_security_policy_none(chosen->security_policy_uri.str())) {
        token.password = ByteString(password_bytes, password.size());
        return ExtensionObject::from(std::move(token));
    }
    // The dereference holds: a non-None policy is only ranked, and so only chosen, when
    // secret_encryption_for found its encryption.
    const auto encryption = *secret_encryption_for(chosen->security_policy_uri.str());
    // Encryption needs the server's certificate, so an empty one fails the token.
    if (session.server_certificate.empty()) {
        return runtime::Err(status::BadCertificateInvalid);
    }
    // The server nonce from CreateSession is encrypted together with the password.
    auto cipher = encrypt_user_token_secret(
        session.server_certificate.bytes(), encryption,
        std::span<const uint8_t>(password_bytes, password.size()), session.server_nonce.bytes());
    if (!cipher) {
        return runtime::Err(status::BadCertificateInvalid);
    }
    token.password = ByteString(std::move(*cipher));
    // Tells the server which algorithm encrypted the password.
    token.encryption_algorithm = UaString(encryption.algorithm_uri);
    return ExtensionObject::from(std::move(token));
}

}  // namespace uastack::client::detail
