/*
 * Tests the minisign key and signature parsers and the verifier, using signatures made by the test
 * signer. verify_text follows the same path as a configured updater: it parses the Base64 key
 * file, parses the signature as text or Base64, then verifies the bytes. It passes the first
 * failure on unchanged. One test walks a table of key, signature and data combinations and matches
 * each failure by the start of its message. The other test gives malformed keys and signatures to
 * the parsers alone and checks their error prefixes.
 */
#include <gtest/gtest.h>

#include "minisign_signer.hpp"
#include "webshell/minisign.hpp"

namespace webshell::minisign {
namespace {

using testing::TestSigner;

// Views the string's characters as bytes without copying. The span is valid only while the text it
// views lives, which here covers the verify call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Parses the key first, so a bad key reports the key error even when the signature is bad too. The
// data is verified only when both parse.
runtime::Status verify_text(const std::string& key_base64, const std::string& signature_text,
                            std::string_view data) {
    auto key = parse_public_key_base64(key_base64);
    if (!key) {
        return runtime::Err(key.error());
    }
    auto signature = parse_signature_text_or_base64(signature_text);
    if (!signature) {
        return runtime::Err(signature.error());
    }
    return verify(*key, *signature, bytes_of(data));
}

TEST(Minisign, VerifiesGoodSignaturesAndRefusesEverythingElse) {
    const TestSigner signer;
    const TestSigner other;
    const std::string file =
        "\x7f"
        "ELF the new executable";
    const std::string key = signer.public_key_file_base64();

    // The configured form of a public key file is its Base64 text, 152 characters.
    EXPECT_EQ(key.size(), 152u);

    // Flips the lowest bit of the first key-id byte in a copy of the signer. The key bytes stay
    // the same, but the id no longer matches the id the signature carries, so the id check must
    // reject it.
    std::string wrong_key_id_key;
    {
        TestSigner same_key_other_id = signer;
        same_key_other_id.key_id[0] ^= 1;
        wrong_key_id_key = same_key_other_id.public_key_file_base64();
    }
    // The opposite case: another signer's key carrying this signer's key id. The id check passes,
    // and only the cryptographic check can reject it.
    std::string impostor_key;
    {
        TestSigner impostor = other;
        impostor.key_id = signer.key_id;
        impostor_key = impostor.public_key_file_base64();
    }
    // Changes one letter inside the trusted comment and keeps its length ("timestamp:" is 10
    // characters). The signature over the data still holds, so only the global signature covering
    // the comment can fail.
    std::string forged_comment = signer.sign(file);
    forged_comment.replace(forged_comment.find("timestamp:"), 10, "timestamq:");

    struct Case {
        const char* why;
        std::string key;
        std::string signature;
        std::string data;
        std::string error;  // empty: verifies
    };
    // Only the start of each message is compared, so a message such as the wrong-key-id one can go
    // on to name the keys involved.
    const Case cases[] = {
        {"prehashed signature", key, signer.sign(file), file, ""},
        {"legacy signature over the whole file", key, signer.sign(file, false), file, ""},
        {"signature given as Base64 of the .minisig file", key, signer.sign_base64(file), file, ""},
        {"empty file", key, signer.sign(""), "", ""},
        {"tampered file", key, signer.sign(file), file + "!", "signature verification failed"},
        {"trusted key differs but carries the signer's key id", impostor_key, signer.sign(file),
         file, "signature verification failed"},
        {"wrong key id", wrong_key_id_key, signer.sign(file), file,
         "the signature was made with key "},
        {"altered trusted comment", key, forged_comment, file,
         "trusted comment verification failed"},
    };
    for (const auto& c : cases) {
        auto status = verify_text(c.key, c.signature, c.data);
        if (c.error.empty()) {
            EXPECT_TRUE(status) << c.why << ": " << status.error();
        } else {
            // ASSERT ends the iteration on an unexpected success, before error() is read from a
            // status that has none.
            ASSERT_FALSE(status) << c.why;
            EXPECT_TRUE(status.error().starts_with(c.error)) << c.why << ": " << status.error();
        }
    }
}

TEST(Minisign, RefusesMalformedKeysAndSignatures) {
    const TestSigner signer;
    const std::string line = signer.key_line();

    EXPECT_TRUE(parse_public_key(signer.public_key_file()));
    EXPECT_TRUE(parse_public_key(line)) << "a bare key line is a key";
    auto parsed = parse_public_key(signer.public_key_file());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->key_id, signer.key_id);

    // 42 bytes, the length of a minisign public key, but with an algorithm tag the parser does not
    // accept. Only the algorithm check can refuse it.
    std::string other_algorithm = "Xd" + std::string(40, 'a');
    const std::string bad_keys[] = {
        "",
        "untrusted comment: only a comment\n",
        "not base64 at all!\n",
        "untrusted comment: c\n" + line + "\nextra line\n",
        "untrusted comment: c\n" + line.substr(0, line.size() - 4) + "\n",  // too short
        TestSigner::b64(std::span(reinterpret_cast<const std::uint8_t*>(other_algorithm.data()),
                                  other_algorithm.size())),
    };
    for (const auto& bad : bad_keys) {
        auto key = parse_public_key(bad);
        ASSERT_FALSE(key) << bad;
        EXPECT_TRUE(key.error().starts_with("invalid public key: ")) << key.error();
    }
    // "@@@@" is not Base64, so the Base64 wrapper fails before any key parsing.
    EXPECT_FALSE(parse_public_key_base64("@@@@"));

    const std::string good = signer.sign("data");
    std::string no_trusted = good;
    // Replaces the 17 characters "trusted comment: " with "comment: ", so the line keeps its text
    // but loses the prefix the parser requires.
    no_trusted.replace(no_trusted.find("trusted comment: t"), 17, "comment: ");
    const std::string bad_signatures[] = {
        "",
        good.substr(0, good.rfind('\n', good.size() - 2) + 1),  // global signature missing
        no_trusted,
        "untrusted comment: x\nAAAA\ntrusted comment: t\nAAAA\n",
    };
    for (const auto& bad : bad_signatures) {
        auto signature = parse_signature_text_or_base64(bad);
        ASSERT_FALSE(signature) << bad;
        EXPECT_TRUE(signature.error().starts_with("invalid signature: ")) << signature.error();
    }
}

}  // namespace
}  // namespace webshell::minisign
