/*
 * Generates a fresh Ed25519 key pair and random key id per signer and writes public key files and
 * signature files in minisign's text layout, so verification code can be tested against keys and
 * signatures made on the spot.
 */
#pragma once

// Makes minisign keys and signatures in tests, with keys generated on the spot.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/minisign.hpp"

namespace webshell::testing {

struct TestSigner {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};

    // Aborts when libsodium cannot start, since no key could be made.
    TestSigner() {
        if (sodium_init() < 0) {
            std::abort();
        }
        crypto_sign_keypair(public_key.data(), secret_key.data());
        randombytes_buf(key_id.data(), key_id.size());
    }

    static std::string b64(std::span<const std::uint8_t> bytes) {
        return minisign::base64_encode(bytes);
    }

    std::string key_line() const {
        // The key line is two tag bytes, the 8-byte key id and the public key, in base64.
        std::vector<std::uint8_t> bytes{'E', 'd'};
        bytes.insert(bytes.end(), key_id.begin(), key_id.end());
        bytes.insert(bytes.end(), public_key.begin(), public_key.end());
        return b64(bytes);
    }

    std::string public_key_file() const {
        return "untrusted comment: minisign public key " + minisign::key_id_text(key_id) + "\n" +
               key_line() + "\n";
    }

    std::string public_key_file_base64() const {
        const std::string file = public_key_file();
        // The whole file text, newlines included, in base64.
        return b64(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    }

    std::string sign(std::string_view data, bool prehashed = true,
                     std::string trusted_comment = "timestamp:1700000000\tfile:update") const {
        std::array<std::uint8_t, 64> signature{};
        // With `prehashed`, the data's 64-byte BLAKE2b hash is signed instead of the data itself,
        // and the second tag byte is `D` rather than `d` to say so.
        if (prehashed) {
            std::array<std::uint8_t, 64> hash{};
            crypto_generichash(hash.data(), hash.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                               nullptr, 0);
            crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(),
                                 secret_key.data());
        } else {
            crypto_sign_detached(signature.data(), nullptr,
                                 reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                 secret_key.data());
        }
        std::vector<std::uint8_t> line{'E', prehashed ? std::uint8_t('D') : std::uint8_t('d')};
        line.insert(line.end(), key_id.begin(), key_id.end());
        line.insert(line.end(), signature.begin(), signature.end());

        // The global signature covers the signature bytes followed by the trusted comment, which
        // ties that comment to this signature.
        std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
        global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
        std::array<std::uint8_t, 64> global{};
        crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(),
                             secret_key.data());
        // Four lines: untrusted comment, signature line, trusted comment, global signature.
        return "untrusted comment: signature from minisign secret key\n" + b64(line) +
               "\ntrusted comment: " + trusted_comment + "\n" + b64(global) + "\n";
    }

    std::string sign_base64(std::string_view data) const {
        // Signs with the default prehashing and trusted comment, then base64-encodes the whole
        // signature file.
        const std::string file = sign(data);
        return b64(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    }
};

}  // namespace webshell::testing
