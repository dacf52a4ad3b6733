/*
 * Tests for encrypting a user token secret. secret_encryption_for must map each security policy
 * URI to its padding and algorithm URI. encrypt_user_token_secret must output RSA blocks that
 * decrypt, with the matching private key, to a four-byte little-endian length, the secret and then
 * the nonce. The key pair comes from a CertificateStore sample, and the local decrypt helper
 * undoes the encryption with OpenSSL.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>

#include "certificate_store.hpp"
#include "user_token_crypto.hpp"

namespace {

namespace fs = std::filesystem;
using uastack::client::detail::encrypt_user_token_secret;
using uastack::client::detail::secret_encryption_for;
using uastack::client::detail::SecretEncryption;

// Decrypts `cipher` one RSA block at a time, each block the key's size, and joins the plaintexts.
// It assumes the cipher length is a whole number of blocks. A decrypted block may be shorter than
// the block, so only `length` bytes of it are kept.
std::vector<uint8_t> decrypt(EVP_PKEY* key, SecretEncryption::Padding padding,
                             const std::vector<uint8_t>& cipher) {
    const std::size_t block = static_cast<std::size_t>(EVP_PKEY_get_size(key));
    std::vector<uint8_t> plain;
    for (std::size_t offset = 0; offset < cipher.size(); offset += block) {
        // A fresh context per block, freed after that block.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_decrypt_init(ctx);
        const EVP_MD* md =
            padding == SecretEncryption::Padding::OaepSha256 ? EVP_sha256() : EVP_sha1();
        if (padding == SecretEncryption::Padding::Pkcs1) {
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        } else {
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
            // For OAEP the label digest and the MGF1 digest are both set to the same hash, SHA-256
            // or SHA-1 depending on the padding.
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md);
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md);
        }
        std::vector<uint8_t> out(block);
        std::size_t length = out.size();
        EXPECT_GT(EVP_PKEY_decrypt(ctx, out.data(), &length, cipher.data() + offset, block), 0);
        EVP_PKEY_CTX_free(ctx);
        plain.insert(plain.end(), out.begin(), out.begin() + static_cast<long>(length));
    }
    return plain;
}

// Basic256Sha256 and Aes128_Sha256_RsaOaep still use OAEP with SHA-1; only Aes256_Sha256_RsaPss
// uses OAEP with SHA-256.
TEST(UserTokenSecret, PoliciesMapToTheirPaddingAndAlgorithm) {
    using P = SecretEncryption::Padding;
    const std::string prefix = "http://opcfoundation.org/UA/SecurityPolicy#";
    struct Case {
        const char* policy;
        P padding;
        const char* algorithm;
    };
    for (const Case& c : {
             Case{"Basic128Rsa15", P::Pkcs1, "http://www.w3.org/2001/04/xmlenc#rsa-1_5"},
             Case{"Basic256", P::OaepSha1, "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
             Case{"Basic256Sha256", P::OaepSha1, "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
             Case{"Aes128_Sha256_RsaOaep", P::OaepSha1,
                  "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
             Case{"Aes256_Sha256_RsaPss", P::OaepSha256,
                  "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256"},
         }) {
        auto encryption = secret_encryption_for(prefix + c.policy);
        ASSERT_TRUE(encryption) << c.policy;
        EXPECT_EQ(encryption->padding, c.padding) << c.policy;
        EXPECT_STREQ(encryption->algorithm_uri, c.algorithm) << c.policy;
    }
    // An unknown policy name gives no encryption, and so does a known name under another URI
    // prefix.
    EXPECT_FALSE(secret_encryption_for(prefix + "Unknown"));
    EXPECT_FALSE(secret_encryption_for("urn:other#Basic256"));
}

TEST(UserTokenSecret, DecryptsToLengthSecretAndNonce) {
    const fs::path root =
        fs::temp_directory_path() / ("uastack-crypto-" + std::to_string(::getpid()));
    // A sample key pair gives a certificate and a PEM private key to encrypt and decrypt with.
    auto store = uastack::client::detail::CertificateStore::open(root, true, "S", "urn:s");
    ASSERT_TRUE(store.ok()) << store.error();
    std::ifstream cert_in((*store)->own_certificate(), std::ios::binary);
    std::vector<uint8_t> cert((std::istreambuf_iterator<char>(cert_in)), {});
    FILE* key_file = std::fopen((*store)->own_private_key().c_str(), "rb");
    ASSERT_NE(key_file, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr);
    std::fclose(key_file);
    ASSERT_NE(key, nullptr);

    const std::vector<uint8_t> nonce(32, 0xAB);
    using P = SecretEncryption::Padding;
    // Each padding is tried with a 5-byte and a 400-byte secret. Prefix, secret and nonce come to
    // 4 + 5 + 32 = 41 bytes or 4 + 400 + 32 = 436 bytes. The second spans several blocks.
    for (P padding : {P::Pkcs1, P::OaepSha1, P::OaepSha256}) {
        // A short secret fits one block; a long one needs several.
        for (std::size_t secret_length : {std::size_t{5}, std::size_t{400}}) {
            std::vector<uint8_t> secret(secret_length);
            for (std::size_t i = 0; i < secret.size(); ++i) {
                // Fills the secret with a, b, c, … repeating after z.
                secret[i] = static_cast<uint8_t>('a' + i % 26);
            }
            auto cipher =
                encrypt_user_token_secret(cert, SecretEncryption{padding, ""}, secret, nonce);
            ASSERT_TRUE(cipher.ok()) << cipher.error();
            // The test expects 256-byte blocks from the sample key.
            EXPECT_EQ(cipher->size() % 256, 0u);
            const std::vector<uint8_t> plain = decrypt(key, padding, *cipher);
            ASSERT_EQ(plain.size(), 4 + secret.size() + nonce.size());
            // The prefix is little-endian and counts the secret and the nonce but not itself, for
            // example 5 + 32 = 37.
            const uint32_t length = plain[0] | plain[1] << 8 | plain[2] << 16 | plain[3] << 24;
            EXPECT_EQ(length, secret.size() + nonce.size());
            EXPECT_TRUE(std::equal(secret.begin(), secret.end(), plain.begin() + 4));
            EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), plain.end() - 32));
        }
    }
    EVP_PKEY_free(key);
    fs::remove_all(root);

    // Two bytes that are not a certificate must make encryption fail instead of producing output.
    const std::vector<uint8_t> not_a_certificate{0x30, 0x01};
    EXPECT_FALSE(encrypt_user_token_secret(not_a_certificate, SecretEncryption{P::OaepSha1, ""},
                                           nonce, nonce)
                     .ok());
}

}  // namespace
