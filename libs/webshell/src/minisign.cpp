/*
 * Reads minisign-style public keys and signature files and checks a signature over a byte span
 * with libsodium. Each parser splits the text into lines, decodes the Base64 payloads and copies
 * their fixed-size fields into a PublicKey or Signature. verify then checks in order that the key
 * ids match, that the signature covers the data (or its BLAKE2b hash for prehashed signatures),
 * and that the global signature covers the signature bytes followed by the trusted comment. Every
 * path into libsodium first goes through sodium_ready.
 */
#include "webshell/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace webshell::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The static local runs sodium_init once, even across threads; later calls return the stored
// outcome, so a failed initialization is not retried.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Drops one trailing '\r' per line and any empty lines at the end, so "a\r\nb\n\n" gives ["a",
// "b"]; empty lines in the middle stay and count.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

// Strips spaces and tabs only, not '\r' or '\n'.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

runtime::Result<std::string> base64_decode(std::string_view text) {
    if (!sodium_ready()) {
        return runtime::Err("libsodium could not be initialized");
    }
    // Each 4 characters decode to at most 3 bytes, and 3 more bytes cover a short final group: 8
    // characters get a 9-byte buffer, later cut to the decoded length.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Requiring end to reach the end of text rejects input with anything left after the part
    // libsodium could decode.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return runtime::Err("invalid Base64 text");
    }
    out.resize(length);
    return out;
}

// sodium_base64_ENCODED_LEN counts the terminating NUL, which the strlen resize drops: 3 bytes
// need 5 characters and leave 4.
std::string base64_encode(std::span<const std::uint8_t> bytes) {
    sodium_ready();
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Writes the 8 id bytes from last to first as uppercase hex, so the id reads as a little-endian
// number.
std::string key_id_text(const KeyId& id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out += digits[*it >> 4];
        out += digits[*it & 0xF];
    }
    return out;
}

// Takes either a bare key line or an untrusted comment line followed by the key line. The 42
// decoded bytes are a two-byte algorithm tag, an 8-byte key id and a 32-byte public key.
runtime::Result<PublicKey> parse_public_key(std::string_view text) {
    const auto lines = split_lines(text);
    std::string_view key_line;
    if (lines.size() == 1) {
        key_line = lines[0];
    } else if (lines.size() == 2 && lines[0].starts_with(untrusted_prefix)) {
        key_line = lines[1];
    } else {
        return runtime::Err("invalid public key: expected a comment line and a key line");
    }
    auto decoded = base64_decode(trim(key_line));
    if (!decoded) {
        return runtime::Err("invalid public key: the key line is not Base64");
    }
    const std::string& bytes = *decoded;
    if (bytes.size() != 2 + 8 + 32) {
        return runtime::Err("invalid public key: wrong length");
    }
    if (bytes.compare(0, 2, "Ed") != 0) {
        return runtime::Err("invalid public key: unsupported algorithm");
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes.data() + 2, 8);
    std::memcpy(key.key.data(), bytes.data() + 10, 32);
    return key;
}

// The whole key file, comment line included, is Base64 once more; it is decoded and then parsed as
// text.
runtime::Result<PublicKey> parse_public_key_base64(std::string_view encoded_file) {
    auto file = base64_decode(trim(encoded_file));
    if (!file) {
        return runtime::Err("invalid public key: the key file is not Base64");
    }
    return parse_public_key(*file);
}

// Exactly four lines are required. The second decodes to 74 bytes: a two-byte tag ("ED" for
// prehashed data, "Ed" for plain), an 8-byte key id and a 64-byte signature.
runtime::Result<Signature> parse_signature(std::string_view text) {
    const auto lines = split_lines(text);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix)) {
        return runtime::Err(
            "invalid signature: expected an untrusted comment, a signature, a trusted comment "
            "and a global signature");
    }
    auto signature_bytes = base64_decode(trim(lines[1]));
    if (!signature_bytes || signature_bytes->size() != 2 + 8 + 64) {
        return runtime::Err("invalid signature: malformed signature line");
    }
    Signature signature;
    const std::string algorithm = signature_bytes->substr(0, 2);
    if (algorithm == "ED") {
        signature.prehashed = true;
    } else if (algorithm != "Ed") {
        return runtime::Err("invalid signature: unsupported algorithm");
    }
    std::memcpy(signature.key_id.data(), signature_bytes->data() + 2, 8);
    std::memcpy(signature.signature.data(), signature_bytes->data() + 10, 64);
    // Everything after the prefix is kept untrimmed, since the global signature covers these exact
    // bytes.
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    auto global = base64_decode(trim(lines[3]));
    if (!global || global->size() != 64) {
        return runtime::Err("invalid signature: malformed global signature line");
    }
    std::memcpy(signature.global_signature.data(), global->data(), 64);
    return signature;
}

// Text whose trimmed form starts with the untrusted comment prefix is parsed directly; any other
// text is taken as the Base64 of a whole signature file.
runtime::Result<Signature> parse_signature_text_or_base64(std::string_view text) {
    if (trim(text).starts_with(untrusted_prefix)) {
        return parse_signature(text);
    }
    auto file = base64_decode(trim(text));
    if (!file) {
        return runtime::Err("invalid signature: neither a signature file nor its Base64 text");
    }
    return parse_signature(*file);
}

runtime::Status verify(const PublicKey& key, const Signature& signature,
                       std::span<const std::uint8_t> data) {
    if (!sodium_ready()) {
        return runtime::Err("libsodium could not be initialized");
    }
    // A key id mismatch fails before any cryptography and names both ids in hex.
    if (signature.key_id != key.key_id) {
        return runtime::Err("the signature was made with key " + key_id_text(signature.key_id) +
                            ", not with the trusted key " + key_id_text(key.key_id));
    }
    int verified;
    if (signature.prehashed) {
        // For prehashed signatures the data is hashed unkeyed into crypto_generichash_BYTES_MAX
        // (64) bytes, and the signature must cover that hash rather than the data.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                               key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                               key.key.data());
    }
    if (verified != 0) {
        return runtime::Err("signature verification failed");
    }
    // The global message is the 64 signature bytes followed directly by the trusted comment, with
    // no separator.
    std::vector<std::uint8_t> global_message(signature.signature.begin(),
                                             signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                    global_message.size(), key.key.data()) != 0) {
        return runtime::Err("trusted comment verification failed");
    }
    return {};
}

}  // namespace webshell::minisign
