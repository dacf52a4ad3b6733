#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"
#include "webshell/app.hpp"
#include "webshell/minisign.hpp"

namespace webshell {

// A semantic version: MAJOR.MINOR.PATCH[-PRE][+BUILD].
struct SemVer {
    unsigned long major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;

    static std::optional<SemVer> parse(std::string_view text);
    // Precedence order; build metadata does not count.
    int compare(const SemVer& other) const;
};

// The operating system and processor names of this build, as update endpoints know them.
std::string_view build_target();
std::string_view build_arch();

// Puts the target, architecture and version in place of {{target}}, {{arch}} and
// {{current_version}}.
std::string fill_endpoint(std::string_view endpoint_template, std::string_view target,
                          std::string_view arch, std::string_view current_version);

// What an update endpoint describes: the offered version and where its signed file is.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // the .minisig file, as text or Base64
};

runtime::Result<Release> parse_release(const nlohmann::json& description, bool allow_loopback_http);

// Replaces `target` by `bytes` atomically: a temporary file next to it, then a rename.
runtime::Status install_file(const std::filesystem::path& target, std::string_view bytes);

struct UpdaterOptions {
    std::string target = std::string(build_target());
    std::string arch = std::string(build_arch());
    // The file an update replaces; the running executable when unset.
    std::optional<std::filesystem::path> install_path;
    // The certificate authorities that update connections trust; the system's when unset.
    std::optional<std::string> ca_file;
    // Tests only: accept plain http on 127.0.0.1. Never set in the shipped configuration.
    bool allow_loopback_http = false;
};

// The update plugin, "updater". Settings: {"endpoints": [URL template...], "pubkey": Base64 of
// a minisign public key file}; with no endpoints, every check answers that there is no update.
// Operations: "check" (answers null or the offered update) and "download_and_install" (progress
// events Started/Progress/Finished through the call's channel).
class UpdaterPlugin : public Plugin, public std::enable_shared_from_this<UpdaterPlugin> {
  public:
    explicit UpdaterPlugin(UpdaterOptions options = {});

    std::string name() const override { return "updater"; }
    runtime::Status initialize(App& app, const nlohmann::json& settings) override;
    bool invoke(std::string_view operation, PluginCall call) override;

    // The blocking forms of the two operations.
    runtime::Result<std::optional<Release>> check();
    runtime::Status download_and_install(const std::function<void(nlohmann::json)>& emit);

    // The page's view of an offered update.
    ReplyValue describe(const Release& release) const;

  private:
    UpdaterOptions options_;
    std::vector<std::string> endpoints_;
    minisign::PublicKey public_key_;
    std::string current_version_text_;
    SemVer current_version_;
    std::filesystem::path install_path_;
    std::mutex mutex_;
    std::optional<Release> pending_;
    std::atomic<bool> installing_{false};
};

}  // namespace webshell
