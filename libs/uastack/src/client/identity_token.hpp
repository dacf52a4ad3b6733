#pragma once

#include <string_view>

#include "runtime/result.hpp"
#include "uastack/client/identity.hpp"
#include "uastack/messages.hpp"

namespace uastack::client::detail {

// The user identity token for ActivateSession, made for the policy the server offers for the
// identity's token type on its None/None endpoint (as listed in the CreateSession answer).
// A password is encrypted with the server certificate whenever the chosen policy names a
// security policy; it goes in the clear only under a None (or empty) policy, and a policy that
// encrypts is preferred to one that does not. Errors: BadIdentityTokenInvalid when the server
// offers no usable policy, BadCertificateInvalid when the password cannot be encrypted.
runtime::Result<ExtensionObject, StatusCode> make_identity_token(
    const Identity& identity, const CreateSessionResponse& session, std::string_view endpoint_url);

}  // namespace uastack::client::detail
