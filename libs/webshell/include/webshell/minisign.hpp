#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace webshell::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the file
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted comment
};

// A public key file ("untrusted comment: ..." line, then the key line), or a bare key line.
runtime::Result<PublicKey> parse_public_key(std::string_view text);
// A public key file given as the Base64 encoding of its whole text.
runtime::Result<PublicKey> parse_public_key_base64(std::string_view encoded_file);

// A signature file (.minisig): untrusted comment, signature, trusted comment, global signature.
runtime::Result<Signature> parse_signature(std::string_view text);
// A signature file given either as its text or as the Base64 encoding of its text.
runtime::Result<Signature> parse_signature_text_or_base64(std::string_view text);

// Succeeds only when `signature` was made over `data` by `key` and its trusted comment is intact.
runtime::Status verify(const PublicKey& key, const Signature& signature,
                       std::span<const std::uint8_t> data);

// The key id as minisign prints it (upper-case hex of the little-endian number).
std::string key_id_text(const KeyId& id);

// Base64 (standard alphabet, padded), used by the key and signature formats.
runtime::Result<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace webshell::minisign
