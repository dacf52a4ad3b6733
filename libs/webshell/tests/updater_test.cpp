/*
 * Tests the update plugin against a local HTTP fixture. It covers endpoint templating, the URL
 * scheme policy, version ordering, the check and download_and_install commands, and file
 * replacement. The fixture class writes an old executable into a scratch directory for each test.
 * It configures the plugin with the fixture's endpoint and the test signer's key, and grants the
 * page both commands. Each test builds an App and registers the plugin, then serves a release
 * description and payload. It drives the commands through call, which pumps the main queue until a
 * reply arrives and records emitted events. A download is installed only after check has stored a
 * pending release.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "http_fixture.hpp"
#include "main_queue.hpp"
#include "minisign_signer.hpp"
#include "webshell/http.hpp"
#include "webshell/updater.hpp"

namespace webshell {
namespace {

using testing::CannedResponse;
using testing::HttpFixture;
using testing::MainQueue;
using testing::TestSigner;

// With target linux, arch x86_64 and version 1.0.2 this gives the path that offer serves the
// release description on.
const char* const endpoint_template = "/update/{{target}}/{{arch}}/{{current_version}}";

TEST(UpdateEndpoint, FillsTheTemplate) {
    // Every occurrence of a placeholder is replaced, a repeated one included, and the surrounding
    // text, query included, is kept.
    EXPECT_EQ(fill_endpoint(std::string("https://updates.example") + endpoint_template, "linux",
                            "x86_64", "1.0.2"),
              "https://updates.example/update/linux/x86_64/1.0.2");
    EXPECT_EQ(fill_endpoint("https://h/{{arch}}-{{arch}}?v={{current_version}}", "linux", "aarch64",
                            "1.0.2"),
              "https://h/aarch64-aarch64?v=1.0.2");
    // The target is fixed for this build, while the architecture depends on the machine, so only a
    // non-empty value is required.
    EXPECT_EQ(build_target(), "linux");
    EXPECT_FALSE(build_arch().empty());
}

TEST(UpdateEndpoint, AcceptsOnlyHttpsUnlessLoopbackHttpIsAllowed) {
    struct Case {
        const char* url;
        bool allowed;
        bool allowed_in_tests;
    };
    for (const auto& [url, allowed, allowed_in_tests] : {
             Case{"https://updates.example/x", true, true},
             Case{"HTTPS://updates.example/x", true, true},
             Case{"http://updates.example/x", false, false},
             Case{"http://127.0.0.1:8080/x", false, true},
             Case{"http://127.0.0.1/x", false, true},
             Case{"http://127.0.0.1.attacker.example/x", false, false},
             Case{"file:///etc/passwd", false, false},
             Case{"ftp://updates.example/x", false, false},
             Case{"https://", false, false},
         }) {
        EXPECT_EQ(static_cast<bool>(check_url_allowed(url, false)), allowed) << url;
        EXPECT_EQ(static_cast<bool>(check_url_allowed(url, true)), allowed_in_tests) << url;
    }
}

// A version needs exactly three numeric parts without leading zeros. A prerelease or build suffix,
// when present, needs non-empty dot-separated identifiers, and no leading "v" or fourth part is
// allowed.
TEST(SemVer, ParsesAndOrders) {
    ASSERT_TRUE(SemVer::parse("1.0.2"));
    for (const char* bad : {"", "1", "1.0", "1.0.x", "01.0.2", "1.0.2-", "1.0.2+", "v1.0.2",
                            "1.0.2-a..b", "1.0.2.3"}) {
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
    }
    struct Case {
        const char* lower;
        const char* higher;
    };
    // Parts compare as numbers (9 < 10). A prerelease ranks below its release. A longer prerelease
    // ranks higher when the shared identifiers are equal. Numeric identifiers compare as numbers
    // (2 < 10) and rank below alphanumeric ones.
    for (const auto& [lower, higher] :
         {Case{"1.0.2", "1.0.3"}, Case{"1.0.9", "1.0.10"}, Case{"1.9.9", "2.0.0"},
          Case{"1.0.3-rc.1", "1.0.3"}, Case{"1.0.3-alpha", "1.0.3-alpha.1"},
          Case{"1.0.3-alpha.2", "1.0.3-alpha.10"}, Case{"1.0.3-1", "1.0.3-alpha"}}) {
        auto a = SemVer::parse(lower);
        auto b = SemVer::parse(higher);
        ASSERT_TRUE(a && b) << lower << " " << higher;
        EXPECT_LT(a->compare(*b), 0) << lower << " < " << higher;
        EXPECT_GT(b->compare(*a), 0) << higher << " > " << lower;
    }
    // Build metadata after "+" is ignored when comparing.
    EXPECT_EQ(SemVer::parse("1.0.2+build.5")->compare(*SemVer::parse("1.0.2")), 0);
}

// The update plugin against a local endpoint, installing into a scratch file.
class UpdaterTest : public ::testing::Test {
  protected:
    // The directory name holds the process id and the test name, so concurrent test processes and
    // the tests of one process never share files. The old executable gets mode 0755, so a test can
    // check that installing keeps the mode.
    UpdaterTest() {
        scratch = std::filesystem::temp_directory_path() /
                  ("webshell-updater-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(scratch);
        installed = scratch / "quorvane";
        write_file(installed, "old executable");
        std::filesystem::permissions(installed, std::filesystem::perms(0755));
        // The running version is 1.0.2, which is why every served path ends in 1.0.2 and an
        // offered 1.0.2 is not an update.
        context.version = "1.0.2";
        context.plugin_settings = {{"updater",
                                    {{"endpoints", {server.base_url() + endpoint_template}},
                                     {"pubkey", signer.public_key_file_base64()}}}};
        // Grants both commands to the window "main", the label that call invokes under.
        context.access.grant("main", "updater", "check")
            .grant("main", "updater", "download_and_install");
    }
    ~UpdaterTest() override { std::filesystem::remove_all(scratch); }

    static void write_file(const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read_file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::shared_ptr<UpdaterPlugin> make_updater(App& app) {
        UpdaterOptions options;
        options.target = "linux";
        options.arch = "x86_64";
        options.install_path = installed;
        options.allow_loopback_http = true;
        auto updater = std::make_shared<UpdaterPlugin>(options);
        auto status = app.register_plugin(updater);
        EXPECT_TRUE(status) << (status ? "" : status.error());
        return updater;
    }

    // Serves a release description at the endpoint path and the payload at /files/quorvane. The
    // signature is whatever the caller passes, so a test can serve one that does not match the
    // payload.
    void offer(const std::string& version, const std::string& payload, std::string signature) {
        server.set("/update/linux/x86_64/1.0.2",
                   {200, nlohmann::json{{"version", version},
                                        {"notes", "Fixes"},
                                        {"pub_date", "2025-01-01T00:00:00Z"},
                                        {"url", server.base_url() + "/files/quorvane"},
                                        {"signature", std::move(signature)}}
                             .dump()});
        server.set("/files/quorvane", {200, payload, "application/octet-stream"});
    }

    // One page call through the App, with the events it produced.
    std::string call(App& app, const std::string& command, nlohmann::json args = {}) {
        // An empty reply means no answer yet. If run_until returns false, the failure is recorded
        // and the empty reply is returned.
        std::string reply;
        app.invoke(
            "main", {{"cmd", command}, {"args", args}}, [&](std::string text) { reply = text; },
            [&](const nlohmann::json&, const nlohmann::json& event) { events.push_back(event); });
        EXPECT_TRUE(queue.run_until([&] { return !reply.empty(); })) << command;
        return reply;
    }

    std::filesystem::path scratch;
    std::filesystem::path installed;
    HttpFixture server;
    TestSigner signer;
    Context context;
    MainQueue queue;
    std::vector<nlohmann::json> events;
};

// A 204 answer means no update and gives a null value, after exactly one request to the filled
// endpoint.
TEST_F(UpdaterTest, CheckAnswersNothingOrTheNewerRelease) {
    App app(context, nullptr, queue.poster());
    make_updater(app);

    server.set("/update/linux/x86_64/1.0.2", {204, ""});
    EXPECT_EQ(call(app, "plugin:updater|check"), R"({"ok":true,"value":null})");
    EXPECT_EQ(server.requested_paths(), std::vector<std::string>{"/update/linux/x86_64/1.0.2"});

    offer("1.0.3", "new", signer.sign_base64("new"));
    EXPECT_EQ(nlohmann::json::parse(call(app, "plugin:updater|check")),
              (nlohmann::json{{"ok", true},
                              {"value",
                               {{"version", "1.0.3"},
                                {"currentVersion", "1.0.2"},
                                {"notes", "Fixes"},
                                {"date", "2025-01-01T00:00:00Z"}}}}));

    // A release equal to the running version answers null, just like a 204.
    offer("1.0.2", "same", signer.sign_base64("same"));
    EXPECT_EQ(call(app, "plugin:updater|check"), R"({"ok":true,"value":null})")
        << "the running version is not an update";

    struct Failure {
        CannedResponse response;
        const char* error_start;
    };
    // A failing status or a body that is not JSON names the endpoint. A description without its
    // text fields, with an unparseable version, or with a plain http download URL on a
    // non-loopback host is refused as invalid.
    for (const auto& [response, error_start] :
         {Failure{{500, "oops"}, "the update endpoint http://127.0.0.1"},
          Failure{{200, "{not json"}, "the update endpoint http://127.0.0.1"},
          Failure{{200, R"({"version":"1.0.3"})"}, "invalid release description: missing text"},
          Failure{{200, R"({"version":"soon","url":"https://x/y","signature":"s"})"},
                  "invalid release description: `soon`"},
          Failure{{200, R"({"version":"1.0.3","url":"http://updates.example/y","signature":"s"})"},
                  "invalid release description: refusing"}}) {
        server.set("/update/linux/x86_64/1.0.2", response);
        auto reply = nlohmann::json::parse(call(app, "plugin:updater|check"));
        EXPECT_EQ(reply["ok"], false) << response.body;
        EXPECT_TRUE(reply["error"].get<std::string>().starts_with(error_start)) << reply["error"];
    }
}

// A build without an update endpoint: the check answers "no update" and asks nobody, and there
// is nothing to install.
TEST_F(UpdaterTest, WithoutEndpointsCheckAnswersNoUpdateWithoutARequest) {
    // An empty endpoint list is accepted at registration, unlike a missing one.
    context.plugin_settings["updater"]["endpoints"] = nlohmann::json::array();
    App app(context, nullptr, queue.poster());
    make_updater(app);
    offer("1.0.3", "new", signer.sign_base64("new"));

    EXPECT_EQ(call(app, "plugin:updater|check"), R"({"ok":true,"value":null})");
    const auto install = nlohmann::json::parse(call(app, "plugin:updater|download_and_install"));
    EXPECT_EQ(install["ok"], false);
    // No path was requested at all, neither the description nor the file.
    EXPECT_EQ(server.requested_paths(), std::vector<std::string>{});
    EXPECT_EQ(read_file(installed), "old executable");
}

TEST_F(UpdaterTest, InstallsOnlyAVerifiedDownload) {
    App app(context, nullptr, queue.poster());
    make_updater(app);
    // The payload is big enough that the progress events summed later must account for many bytes.
    const std::string payload(100000, 'x');

    // With nothing checked yet, nothing is pending, whatever channel is given.
    EXPECT_EQ(call(app, "plugin:updater|download_and_install", {{"channel", 1}}),
              R"({"ok":false,"error":"no update is pending: check for an update first"})");

    // A file whose signature does not match it is never installed.
    offer("1.0.3", payload, signer.sign_base64(payload + "tampered"));
    ASSERT_EQ(nlohmann::json::parse(call(app, "plugin:updater|check"))["ok"], true);
    auto refused =
        nlohmann::json::parse(call(app, "plugin:updater|download_and_install", {{"channel", 1}}));
    EXPECT_EQ(refused["error"], "the update's signature is invalid: signature verification failed");
    EXPECT_EQ(read_file(installed), "old executable");

    // Signed by someone else.
    TestSigner stranger;
    offer("1.0.3", payload, stranger.sign_base64(payload));
    ASSERT_EQ(nlohmann::json::parse(call(app, "plugin:updater|check"))["ok"], true);
    refused = nlohmann::json::parse(call(app, "plugin:updater|download_and_install"));
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with(
        "the update's signature is invalid: the signature was made with key"));
    EXPECT_EQ(read_file(installed), "old executable");

    offer("1.0.3", payload, signer.sign_base64(payload));
    ASSERT_EQ(nlohmann::json::parse(call(app, "plugin:updater|check"))["ok"], true);
    // Clears the events left by the refused attempts, so only this install's events are counted.
    events.clear();
    EXPECT_EQ(call(app, "plugin:updater|download_and_install", {{"channel", 4}}),
              R"({"ok":true,"value":null})");
    EXPECT_EQ(read_file(installed), payload);
    EXPECT_EQ(std::filesystem::status(installed).permissions(), std::filesystem::perms(0755));
    // After installing, the scratch directory holds only the installed file, so any temporary file
    // was renamed or removed.
    for (const auto& entry : std::filesystem::directory_iterator(scratch)) {
        EXPECT_EQ(entry.path(), installed) << "no temporary file is left behind";
    }

    // The expected order is Started with the length, at least one Progress, then Finished. The
    // chunk lengths of the Progress events must add up to the whole payload.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (nlohmann::json{{"event", "Started"},
                                              {"data", {{"contentLength", payload.size()}}}}));
    EXPECT_EQ(events.back(), (nlohmann::json{{"event", "Finished"}}));
    std::size_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        ASSERT_EQ(events[i]["event"], "Progress");
        received += events[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(received, payload.size());

    // The installed update is no longer pending.
    EXPECT_EQ(nlohmann::json::parse(call(app, "plugin:updater|download_and_install"))["ok"], false);
}

// The release tooling: tools/sign-update.sh signs with the minisign program, and what it writes
// is what the updater reads. Its URL points at the fixture instead of an https host.
TEST_F(UpdaterTest, InstallsWhatTheSigningScriptPublishesAndNothingElse) {
    // Runs a shell command with its output sent to scratch/log, for the failure messages, and
    // returns the status from std::system.
    const auto run = [&](const std::string& command) {
        return std::system((command + " >" + (scratch / "log").string() + " 2>&1").c_str());
    };
    // The test needs the minisign program and fails, rather than skips, without it.
    ASSERT_EQ(run("command -v minisign"), 0)
        << "minisign is not installed (Debian package minisign)";
    // -G generates a key pair and -W leaves the secret key without a password, so no prompt blocks
    // the test.
    ASSERT_EQ(run("minisign -G -W -p '" + (scratch / "key.pub").string() + "' -s '" +
                  (scratch / "key.sec").string() + "'"),
              0);
    ASSERT_EQ(run("minisign -G -W -p '" + (scratch / "other.pub").string() + "' -s '" +
                  (scratch / "other.sec").string() + "'"),
              0);
    const std::string key_file = read_file(scratch / "key.pub");
    // The pubkey setting is the Base64 of the whole public key file the tool wrote, the same form
    // the fixture uses.
    context.plugin_settings["updater"]["pubkey"] = minisign::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(key_file.data()), key_file.size()));
    App script_app(context, nullptr, queue.poster());
    make_updater(script_app);

    const std::string payload = "new executable\n" + std::string(5000, '\x7f');
    const auto release = scratch / "quorvane-1.0.3";
    struct Case {
        const char* what;
        const char* key;
        bool change_after_signing;
        bool installed;
    };
    // Three releases signed by the script: one changed after signing, one signed with another key,
    // and one that must install.
    for (const auto& c : {Case{"bytes changed after signing", "key.sec", true, false},
                          Case{"signed by another key", "other.sec", false, false},
                          Case{"signed by the configured key", "key.sec", false, true}}) {
        write_file(release, payload);
        // The script path comes from the build through QV_SIGN_UPDATE_SCRIPT. The script writes a
        // JSON description next to the release file, and the test reads it back.
        ASSERT_EQ(run(std::string(QV_SIGN_UPDATE_SCRIPT) + " -k '" + (scratch / c.key).string() +
                      "' -v 1.0.3 -u https://updates.example/quorvane -n Fixes '" +
                      release.string() + "'"),
                  0)
            << read_file(scratch / "log");
        auto description = nlohmann::json::parse(read_file(scratch / "quorvane-1.0.3.json"));
        EXPECT_EQ(description["notes"], "Fixes");
        // Only the download URL is pointed at the fixture. The version, notes and the script's
        // signature are served as the script wrote them.
        description["url"] = server.base_url() + "/files/quorvane";
        const std::string served = c.change_after_signing ? payload + "!" : payload;
        server.set("/update/linux/x86_64/1.0.2", {200, description.dump()});
        server.set("/files/quorvane", {200, served, "application/octet-stream"});

        // check succeeds in every case because it only reads the description. The payload and
        // signature are judged at install.
        ASSERT_EQ(
            nlohmann::json::parse(call(script_app, "plugin:updater|check"))["value"]["version"],
            "1.0.3")
            << c.what;
        const auto reply =
            nlohmann::json::parse(call(script_app, "plugin:updater|download_and_install"));
        EXPECT_EQ(reply["ok"], c.installed) << c.what << ": " << reply;
        EXPECT_EQ(read_file(installed), c.installed ? payload : "old executable") << c.what;
    }
}

// The fourth response field turns off the announced length, so Started reports contentLength as
// null and the download still installs.
TEST_F(UpdaterTest, DownloadWithoutAnnouncedLengthStartsWithNullLength) {
    App app(context, nullptr, queue.poster());
    make_updater(app);
    offer("1.1.0", "tiny", signer.sign_base64("tiny"));
    server.set("/files/quorvane", {200, "tiny", "application/octet-stream", false});
    ASSERT_EQ(nlohmann::json::parse(call(app, "plugin:updater|check"))["ok"], true);
    EXPECT_EQ(call(app, "plugin:updater|download_and_install", {{"channel", 2}}),
              R"({"ok":true,"value":null})");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(),
              (nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
    EXPECT_EQ(read_file(installed), "tiny");
}

// A failing download status is reported at the end of the error, and the old executable stays as
// it was.
TEST_F(UpdaterTest, FailedDownloadLeavesTheExecutable) {
    App app(context, nullptr, queue.poster());
    make_updater(app);
    offer("1.0.3", "new", signer.sign_base64("new"));
    server.set("/files/quorvane", {404, "gone", "text/plain"});
    ASSERT_EQ(nlohmann::json::parse(call(app, "plugin:updater|check"))["ok"], true);
    auto reply = nlohmann::json::parse(call(app, "plugin:updater|download_and_install"));
    EXPECT_TRUE(reply["error"].get<std::string>().ends_with("answered with status 404"))
        << reply["error"];
    EXPECT_EQ(read_file(installed), "old executable");
}

// Every error starts with the plugin-initialization prefix. A missing settings object, a
// non-loopback http endpoint without the loopback option, a non-list or non-text endpoint, a bad
// key and a missing key are each refused at registration.
TEST_F(UpdaterTest, RegistrationRefusesBadSettings) {
    struct Case {
        const char* why;
        nlohmann::json settings;
        bool loopback_allowed;
        const char* error;
    };
    const std::string key = signer.public_key_file_base64();
    const Case cases[] = {
        {"no settings", nullptr, true,
         "failed to initialize plugin `updater`: missing settings: expected `endpoints` and "
         "`pubkey`"},
        {"plain http endpoint in the shipped configuration",
         {{"endpoints", {server.base_url() + endpoint_template}}, {"pubkey", key}},
         false,
         "failed to initialize plugin `updater`: refusing `http://127.0.0.1"},
        {"endpoints not a list",
         {{"endpoints", "https://u.example/x"}, {"pubkey", key}},
         true,
         "failed to initialize plugin `updater`: `endpoints` must be a list of URLs"},
        {"an endpoint not a text",
         {{"endpoints", {42}}, {"pubkey", key}},
         true,
         "failed to initialize plugin `updater`: `endpoints` must be a list of URLs"},
        {"malformed key",
         {{"endpoints", {"https://u.example/x"}}, {"pubkey", "AAAA"}},
         true,
         "failed to initialize plugin `updater`: invalid public key: "},
        {"no key",
         {{"endpoints", {"https://u.example/x"}}},
         true,
         "failed to initialize plugin `updater`: missing `pubkey`"},
    };
    for (const auto& c : cases) {
        // Each case copies the context and replaces only the updater settings, keeping the grants
        // and the version.
        Context bad = context;
        bad.plugin_settings["updater"] = c.settings;
        App app(bad, nullptr, queue.poster());
        UpdaterOptions options;
        options.allow_loopback_http = c.loopback_allowed;
        options.install_path = installed;
        auto status = app.register_plugin(std::make_shared<UpdaterPlugin>(options));
        ASSERT_FALSE(status) << c.why;
        EXPECT_TRUE(status.error().starts_with(c.error)) << c.why << ": " << status.error();
    }
}

// install_file creates its temporary file next to the target. A target whose directory is missing
// therefore fails at that first step, and the message names it.
TEST(InstallFile, ReplacesAtomicallyAndReportsFailures) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("webshell-install-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto target = dir / "app";
    ASSERT_TRUE(install_file(target, "first"));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first");

    auto status = install_file(dir / "missing-dir" / "app", "x");
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with("cannot create a file next to")) << status.error();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace webshell
