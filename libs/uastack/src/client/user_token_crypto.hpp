#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace uastack::client::detail {

// How a user-token secret is encrypted for a security policy.
struct SecretEncryption {
    enum class Padding { Pkcs1, OaepSha1, OaepSha256 };
    Padding padding;
    const char* algorithm_uri;  // EncryptionAlgorithm of the UserNameIdentityToken
};

// The encryption a user-token policy's security policy asks for; nullopt when the policy is
// unknown. A None (or empty) policy needs none and is not asked about.
std::optional<SecretEncryption> secret_encryption_for(std::string_view security_policy_uri);

// True when the policy URI means "no security" (None or empty).
bool is_security_policy_none(std::string_view security_policy_uri);

// Encrypts a user-token secret with the public key of `server_certificate` (a DER certificate,
// possibly followed by its chain): length (UInt32, of secret and nonce) + secret + server nonce,
// in as many RSA blocks as it needs.
runtime::Result<std::vector<uint8_t>, std::string> encrypt_user_token_secret(
    std::span<const uint8_t> server_certificate, const SecretEncryption& encryption,
    std::span<const uint8_t> secret, std::span<const uint8_t> server_nonce);

}  // namespace uastack::client::detail
