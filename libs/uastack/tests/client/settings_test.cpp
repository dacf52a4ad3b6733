/*
 * Tests for the client settings and the certificate folder. validate is expected to give exactly
 * one message per bad field and to list every problem at once. CertificateStore::open is expected
 * to lay out the own, trusted and rejected folders and to make a sample key pair only when asked
 * and only once. It must sort server certificates into rejected, newly trusted and trusted, and
 * fail when its folder cannot be made. Each fixture test gets its own temporary root, which is
 * cleared before and after the test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "certificate_store.hpp"
#include "uastack/client/settings.hpp"

namespace {

using uastack::client::ClientSettings;
using uastack::client::validate;
namespace fs = std::filesystem;

// Only the name, the URI and the certificate folder are set. Everything else keeps its default,
// which the tests below rely on to be valid.
ClientSettings good_settings() {
    ClientSettings settings;
    settings.application_name = "Test Client";
    settings.application_uri = "urn:test-client";
    settings.pki_dir = "pki";
    return settings;
}

TEST(ClientSettings, DefaultsNeedOnlyTheApplicationIdentity) {
    EXPECT_TRUE(validate(good_settings()).empty());
    // The default request time-out is 10 s.
    EXPECT_EQ(ClientSettings{}.request_timeout, std::chrono::seconds(10));
}

// Each case starts from good_settings, changes one field and expects that field's message alone. A
// stray complaint about another field, or a second message, fails the comparison.
TEST(ClientSettings, EachBadFieldGivesOneComplaint) {
    using Edit = void (*)(ClientSettings&);
    // The edits are captureless lambdas, so they convert to the plain function pointer Edit.
    struct Case {
        Edit edit;
        const char* complaint;
    };
    const Case cases[] = {
        {[](ClientSettings& s) { s.application_name.clear(); }, "the application name is empty"},
        {[](ClientSettings& s) { s.application_uri.clear(); }, "the application URI is empty"},
        {[](ClientSettings& s) { s.application_uri = "quorvane"; },
         "the application URI \"quorvane\" is not a URI (it needs a scheme, as in urn:example)"},
        {[](ClientSettings& s) { s.application_uri = "urn:"; },
         "the application URI \"urn:\" is not a URI (it needs a scheme, as in urn:example)"},
        {[](ClientSettings& s) { s.pki_dir.clear(); }, "the certificate folder is empty"},
        {[](ClientSettings& s) { s.request_timeout = std::chrono::milliseconds(0); },
         "the request time-out must be longer than 0 ms"},
        {[](ClientSettings& s) { s.session_timeout = std::chrono::milliseconds(-5); },
         "the session time-out must be longer than 0 ms"},
        {[](ClientSettings& s) { s.channel_lifetime = std::chrono::milliseconds(0); },
         "the secure channel lifetime must be longer than 0 ms"},
        {[](ClientSettings& s) { s.retry_delay = std::chrono::milliseconds(-1); },
         "the retry delay must not be negative"},
    };
    for (const Case& c : cases) {
        ClientSettings settings = good_settings();
        c.edit(settings);
        EXPECT_EQ(validate(settings), std::vector<std::string>{c.complaint});
    }
}

// Default settings give exactly two complaints. So the default certificate folder is non-empty and
// the default time-outs and delay pass validation.
TEST(ClientSettings, ComplaintsAreAllListed) {
    EXPECT_EQ(validate(ClientSettings{}).size(), 2u);  // no name, no URI
}

// Gives each test its own certificate root in the temp folder.
class CertificateFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        // The root is named after the process id and the test name, so tests and parallel runs
        // never share one.
        root_ = fs::temp_directory_path() /
                ("uastack-client-pki-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything an earlier run left behind, so the tests start from a folder that does
        // not exist.
        fs::remove_all(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

using uastack::client::detail::CertificateStore;

TEST_F(CertificateFolder, IsLaidOutOnFirstUseWithoutAKeyPairUnlessAsked) {
    // The second argument is false, so no key pair is made.
    auto store = CertificateStore::open(root_, false, "Test Client", "urn:test-client");
    ASSERT_TRUE(store.ok()) << store.error();
    for (const char* dir : {"own", "trusted", "rejected"}) {
        EXPECT_TRUE(fs::is_directory(root_ / dir)) << dir;
    }
    // own_certificate returns a path even when no file exists there.
    EXPECT_FALSE(fs::exists((*store)->own_certificate()));
}

TEST_F(CertificateFolder, SampleKeyPairIsMadeOnceAndTheKeyIsPrivate) {
    // Asks for a sample key pair.
    auto store = CertificateStore::open(root_, true, "Test Client", "urn:test-client");
    ASSERT_TRUE(store.ok()) << store.error();
    const fs::path cert = (*store)->own_certificate();
    ASSERT_TRUE(fs::exists(cert));
    const auto key_perms = fs::status((*store)->own_private_key()).permissions();
    // The private key file must grant no group or others permission bits.
    EXPECT_EQ(key_perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    const auto written = fs::last_write_time(cert);

    // Opening again with the key pair already there must not write it again. The unchanged write
    // time shows this.
    auto again = CertificateStore::open(root_, true, "Test Client", "urn:test-client");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(fs::last_write_time(cert), written);
}

// A store's own sample certificate stands in for the server certificate. It is sent twice in a row
// to form a chain, and the stored file must hold the leaf alone, which is why its size equals
// `der.size()`.
TEST_F(CertificateFolder, ServerCertificatesAreTrustedOrRejectedAndRemembered) {
    // Use a certificate made by the store itself as the "server" certificate.
    auto maker = CertificateStore::open(root_ / "maker", true, "Server", "urn:server");
    ASSERT_TRUE(maker.ok());
    std::ifstream in((*maker)->own_certificate(), std::ios::binary);
    std::vector<uint8_t> der((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(der.empty());
    std::vector<uint8_t> chain = der;
    chain.insert(chain.end(), der.begin(), der.end());  // leaf followed by a "chain"
    // Stored certificates are named by the thumbprint of the leaf in hex, with a .der ending.
    const std::string file = uastack::client::detail::thumbprint_hex(der) + ".der";

    auto store = CertificateStore::open(root_ / "client", false, "Client", "urn:client");
    ASSERT_TRUE(store.ok());
    auto& s = **store;
    // Not trusting an unknown certificate rejects it and leaves a copy in the rejected folder.
    EXPECT_EQ(s.check_server_certificate(chain, false), CertificateStore::Verdict::Rejected);
    EXPECT_TRUE(fs::exists(s.rejected_dir() / file));
    EXPECT_EQ(s.check_server_certificate(chain, true), CertificateStore::Verdict::NewlyTrusted);
    EXPECT_EQ(fs::file_size(s.trusted_dir() / file), der.size());
    // After it is trusted once, the certificate is found among the trusted ones, so it passes even
    // with trusting switched off.
    EXPECT_EQ(s.check_server_certificate(chain, false), CertificateStore::Verdict::Trusted);

    const std::vector<uint8_t> garbage{1, 2, 3};
    // Bytes that cannot be read as a certificate are refused even when trusting is on.
    EXPECT_EQ(s.check_server_certificate(garbage, true), CertificateStore::Verdict::Unreadable);
}

// A regular file stands where the store's folder should be made, so creating the folder fails.
TEST_F(CertificateFolder, AFolderThatCannotBeMadeIsAnError) {
    fs::create_directories(root_);
    std::ofstream(root_ / "file") << "x";
    auto store = CertificateStore::open(root_ / "file", false, "Client", "urn:client");
    ASSERT_FALSE(store.ok());
    EXPECT_NE(store.error().find("cannot make the certificate folder"), std::string::npos);
}

}  // namespace
