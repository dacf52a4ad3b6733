/*
 * Maps a security policy URI to the RSA padding and algorithm URI a user-token secret is encrypted
 * with, and performs that encryption under the public key of the server's DER certificate. The
 * plaintext is a 4-byte little-endian length, then the secret, then the server nonce. It is cut
 * into blocks that fit the key after padding overhead, and each block's ciphertext is appended in
 * order. Every failure returns an error text instead of partial output.
 */
#include "user_token_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "uastack/transport/chunking.hpp"

namespace uastack::client::detail {

namespace {

constexpr std::string_view kPolicyPrefix = "http://opcfoundation.org/UA/SecurityPolicy#";
constexpr const char* kRsa15 = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";
constexpr const char* kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr const char* kRsaOaepSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Bytes each RSA block loses to padding: 11 for PKCS#1 v1.5, and 2 + 2 × hash length for OAEP,
// which is 42 with SHA-1 and 66 with SHA-256.
std::size_t padding_overhead(SecretEncryption::Padding padding) {
    switch (padding) {
        case SecretEncryption::Padding::Pkcs1:
            return 11;
        case SecretEncryption::Padding::OaepSha1:
            return 2 + 2 * 20;
        case SecretEncryption::Padding::OaepSha256:
            return 2 + 2 * 32;
    }
    return 0;
}

}  // namespace

bool is_security_policy_none(std::string_view uri) {
    return uri.empty() || uri == transport::kSecurityPolicyNone;
}

std::optional<SecretEncryption> secret_encryption_for(std::string_view uri) {
    // substr clamps to the view's length, so a URI shorter than the prefix simply fails the
    // comparison.
    if (uri.substr(0, kPolicyPrefix.size()) != kPolicyPrefix) {
        return std::nullopt;
    }
    const std::string_view name = uri.substr(kPolicyPrefix.size());
    using P = SecretEncryption::Padding;
    if (name == "Basic128Rsa15") {
        return SecretEncryption{P::Pkcs1, kRsa15};
    }
    // These three policies share OAEP with SHA-1, so they get the same padding and algorithm URI.
    if (name == "Basic256" || name == "Basic256Sha256" || name == "Aes128_Sha256_RsaOaep") {
        return SecretEncryption{P::OaepSha1, kRsaOaep};
    }
    if (name == "Aes256_Sha256_RsaPss") {
        return SecretEncryption{P::OaepSha256, kRsaOaepSha256};
    }
    return std::nullopt;
}

runtime::Result<std::vector<uint8_t>, std::string> encrypt_user_token_secret(
    std::span<const uint8_t> server_certificate, const SecretEncryption& encryption,
    std::span<const uint8_t> secret, std::span<const uint8_t> server_nonce) {
    // d2i_X509 parses one DER structure from the cursor, so any chain certificates after the first
    // are ignored.
    const unsigned char* cursor = server_certificate.data();
    std::unique_ptr<X509, X509Free> cert(
        d2i_X509(nullptr, &cursor, static_cast<long>(server_certificate.size())));
    if (!cert) {
        return runtime::Err(std::string("the server certificate cannot be read"));
    }
    // X509_get_pubkey returns its own reference to the key, which PkeyFree releases.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(X509_get_pubkey(cert.get()));
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
        return runtime::Err(std::string("the server certificate has no RSA key"));
    }
    // For RSA this is the modulus length, e.g. 256 bytes for a 2048-bit key.
    const std::size_t key_bytes = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
    const std::size_t overhead = padding_overhead(encryption.padding);
    if (key_bytes <= overhead) {
        return runtime::Err(std::string("the server key is too small"));
    }
    // The plaintext that fits one block: a 2048-bit key with OAEP-SHA1 gives 256 − 42 = 214 bytes.
    const std::size_t block = key_bytes - overhead;

    std::vector<uint8_t> plain;
    // The length covers secret and nonce but not its own 4 bytes: an 8-byte secret and a 32-byte
    // nonce give 40, and plain becomes 44 bytes.
    const uint32_t length = static_cast<uint32_t>(secret.size() + server_nonce.size());
    // Writes the length low byte first, i.e. little-endian.
    for (int shift = 0; shift < 32; shift += 8) {
        plain.push_back(static_cast<uint8_t>(length >> shift));
    }
    plain.insert(plain.end(), secret.begin(), secret.end());
    plain.insert(plain.end(), server_nonce.begin(), server_nonce.end());

    std::vector<uint8_t> cipher;
    // The plaintext holds at least the 4 length bytes, so at least one block is always encrypted;
    // 44 bytes with a 214-byte block give one 256-byte cipher block.
    for (std::size_t offset = 0; offset < plain.size(); offset += block) {
        const std::size_t chunk = std::min(block, plain.size() - offset);
        // A fresh context per block, configured with the padding again each time.
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) {
            return runtime::Err(std::string("cannot start RSA encryption"));
        }
        bool configured = true;
        switch (encryption.padding) {
            case SecretEncryption::Padding::Pkcs1:
                configured = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0;
                break;
            case SecretEncryption::Padding::OaepSha1:
                configured = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) > 0 &&
                             EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) > 0 &&
                             EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) > 0;
                break;
            case SecretEncryption::Padding::OaepSha256:
                configured = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) > 0 &&
                             EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) > 0 &&
                             EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) > 0;
                break;
        }
        if (!configured) {
            return runtime::Err(std::string("cannot set the RSA padding"));
        }
        // out_length starts as the room reserved, one modulus length, and EVP_PKEY_encrypt
        // replaces it with the bytes it actually wrote.
        std::size_t out_length = key_bytes;
        const std::size_t start = cipher.size();
        cipher.resize(start + key_bytes);
        if (EVP_PKEY_encrypt(ctx.get(), cipher.data() + start, &out_length, plain.data() + offset,
                             chunk) <= 0) {
            return runtime::Err(std::string("RSA encryption failed"));
        }
        // Trims the reserved room to the written length before the next block is appended after
        // it.
        cipher.resize(start + out_length);
    }
    return cipher;
}

}  // namespace uastack::client::detail
