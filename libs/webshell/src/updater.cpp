/*
 * Checks update endpoints for a newer signed release of the running program and installs it in
 * place. SemVer parses versions and orders them by semantic-version precedence. fill_endpoint
 * builds each request URL from a template, and parse_release validates the JSON reply.
 * UpdaterPlugin::initialize sets the endpoints, public key, current version and install path that
 * check relies on. check stores a newer release in pending_ under mutex_; download_and_install
 * takes it from there, verifies its minisign signature and replaces the file through install_file.
 * invoke runs both on detached threads, and installing_ stops two installs from overlapping.
 */
#include "webshell/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "webshell/http.hpp"

namespace webshell {

namespace {

// Accepts only canonical decimal numbers: "0" and "12" pass, while "", "012" and "1a" fail, and
// values too large for unsigned long fail through the from_chars error.
bool parse_number(std::string_view text, unsigned long& out) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return false;
    }
    // The end must reach the text's end so that trailing characters, as in "1x", reject the number
    // instead of being ignored.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Each dot-separated part must be non-empty and use only ASCII letters, digits and hyphens: "rc.1"
// passes, while "rc..1", "rc." and ".rc" fail.
bool valid_identifiers(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        // When no dot is left, dot - start wraps to a huge count and substr takes the rest of the
        // text.
        const auto part = text.substr(start, dot - start);
        if (part.empty() ||
            part.find_first_not_of(
                "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                std::string_view::npos) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

// Pre-release precedence: identifiers compared one by one, numbers numerically and below text.
int compare_pre_release(std::string_view a, std::string_view b) {
    if (a == b) {
        return 0;
    }
    if (a.empty()) {
        return 1;  // a release outranks its pre-releases
    }
    if (b.empty()) {
        return -1;
    }
    while (true) {
        const auto a_dot = a.find('.');
        const auto b_dot = b.find('.');
        const auto a_part = a.substr(0, a_dot);
        const auto b_part = b.substr(0, b_dot);
        const bool a_num = all_digits(a_part);
        const bool b_num = all_digits(b_part);
        int order = 0;
        if (a_num && b_num) {
            // Digit strings compare by length first, then character by character, which gives
            // numeric order for digits without leading zeros and cannot overflow: "9" < "10"
            // because its length 1 is below 2.
            order = a_part.size() != b_part.size() ? (a_part.size() < b_part.size() ? -1 : 1)
                                                   : a_part.compare(b_part);
        } else if (a_num != b_num) {
            // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha".
            order = a_num ? -1 : 1;
        } else {
            order = a_part.compare(b_part);
        }
        if (order != 0) {
            return order < 0 ? -1 : 1;
        }
        // All identifiers so far are equal and at least one list has ended; the shorter list ranks
        // lower, so "alpha" < "alpha.1".
        if (a_dot == std::string_view::npos || b_dot == std::string_view::npos) {
            if (a_dot == b_dot) {
                return 0;
            }
            return a_dot == std::string_view::npos ? -1 : 1;
        }
        a.remove_prefix(a_dot + 1);
        b.remove_prefix(b_dot + 1);
    }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // substituted again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Reads the /proc/self/exe link, which is Linux-specific; on failure it returns an empty path,
// which initialize reports as an error.
std::filesystem::path running_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

std::string errno_text() {
    return std::strerror(errno);
}

}  // namespace

// Build metadata after the first '+' is split off before the pre-release after the first '-'.
// "1.2.3-rc.1+b.5" gives pre_release "rc.1" and build "b.5", and a '-' inside the build part stays
// there.
std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer version;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(version.build)) {
            return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        if (!valid_identifiers(version.pre_release)) {
            return std::nullopt;
        }
        text = text.substr(0, dash);
    }
    const auto first = text.find('.');
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos || !parse_number(text.substr(0, first), version.major) ||
        !parse_number(text.substr(first + 1, second - first - 1), version.minor) ||
        !parse_number(text.substr(second + 1), version.patch)) {
        return std::nullopt;
    }
    return version;
}

// Build metadata takes no part, so 1.0.0+a and 1.0.0+b compare equal.
int SemVer::compare(const SemVer& other) const {
    if (major != other.major) {
        return major < other.major ? -1 : 1;
    }
    if (minor != other.minor) {
        return minor < other.minor ? -1 : 1;
    }
    if (patch != other.patch) {
        return patch < other.patch ? -1 : 1;
    }
    return compare_pre_release(pre_release, other.pre_release);
}

std::string_view build_target() {
    return "linux";
}

// Builds for any other processor stop at compile time.
std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
#error "unknown processor architecture"
#endif
}

// Every occurrence of each placeholder is replaced; with target "linux" and arch "x86_64", the
// template "/{{target}}-{{arch}}" becomes "/linux-x86_64".
std::string fill_endpoint(std::string_view endpoint_template, std::string_view target,
                          std::string_view arch, std::string_view current_version) {
    std::string url(endpoint_template);
    replace_all(url, "{{target}}", target);
    replace_all(url, "{{arch}}", arch);
    replace_all(url, "{{current_version}}", current_version);
    return url;
}

runtime::Result<Release> parse_release(const nlohmann::json& description,
                                       bool allow_loopback_http) {
    if (!description.is_object()) {
        return runtime::Err("invalid release description: expected a JSON object");
    }
    // An optional key whose value is not a string is treated as absent rather than as an error.
    auto text_member = [&](const char* key) -> std::optional<std::string> {
        auto it = description.find(key);
        if (it == description.end() || !it->is_string()) {
            return std::nullopt;
        }
        return it->get<std::string>();
    };
    Release release;
    // Each required key is paired with the Release field it fills, so the error names the key that
    // is missing.
    for (auto [key, field] :
         {std::pair{"version", &release.version}, std::pair{"url", &release.url},
          std::pair{"signature", &release.signature}}) {
        auto value = text_member(key);
        if (!value) {
            return runtime::Err(std::string("invalid release description: missing text `") + key +
                                "`");
        }
        *field = std::move(*value);
    }
    if (!SemVer::parse(release.version)) {
        return runtime::Err("invalid release description: `" + release.version +
                            "` is not a semantic version");
    }
    if (auto allowed = check_url_allowed(release.url, allow_loopback_http); !allowed) {
        return runtime::Err("invalid release description: " + allowed.error());
    }
    release.notes = text_member("notes");
    release.pub_date = text_member("pub_date");
    return release;
}

// Writes the bytes to a hidden temporary file in the target's directory and renames it over the
// target. Because both sit on the same filesystem, the rename replaces the file in one step, and
// readers see either the old file or the new one.
runtime::Status install_file(const std::filesystem::path& target, std::string_view bytes) {
    const std::filesystem::path directory =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // For a target "/opt/app/tool", the temporary path is "/opt/app/.tool.update-XXXXXX"; mkstemp
    // rewrites the Xs in place, which is why temp is a mutable string.
    std::string temp_name(1, '.');
    temp_name.append(target.filename().string()).append(".update-XXXXXX");
    std::string temp = (directory / temp_name).string();
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        return runtime::Err("cannot create a file next to " + target.string() + ": " +
                            errno_text());
    }
    auto fail = [&](const std::string& what) -> runtime::Status {
        // errno is captured before close and unlink can overwrite it.
        const std::string reason = errno_text();
        close(fd);
        unlink(temp.c_str());
        return runtime::Err(what + " " + temp + ": " + reason);
    };
    // write may store fewer bytes than asked or be interrupted, so it loops until every byte is
    // written and retries on EINTR.
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("cannot write");
        }
        written += static_cast<std::size_t>(n);
    }
    struct stat current {};
    // The new file keeps the old file's permission bits, setuid, setgid and sticky included, or
    // gets 0755 when the target cannot be stat'ed.
    const mode_t mode = stat(target.c_str(), &current) == 0 ? (current.st_mode & 07777) : 0755;
    if (fchmod(fd, mode) != 0) {
        return fail("cannot set the mode of");
    }
    // The data reaches the disk before the rename, so a crash just after the rename does not leave
    // the target empty.
    if (fsync(fd) != 0) {
        return fail("cannot flush");
    }
    if (close(fd) != 0) {
        const std::string reason = errno_text();
        unlink(temp.c_str());
        return runtime::Err("cannot close " + temp + ": " + reason);
    }
    if (rename(temp.c_str(), target.c_str()) != 0) {
        const std::string reason = errno_text();
        unlink(temp.c_str());
        return runtime::Err("cannot replace " + target.string() + ": " + reason);
    }
    // Syncing the directory makes the rename durable; failing to open it is ignored because the
    // file is already in place.
    if (const int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY); dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
    return {};
}

UpdaterPlugin::UpdaterPlugin(UpdaterOptions options) : options_(std::move(options)) {}

runtime::Status UpdaterPlugin::initialize(App& app, const nlohmann::json& settings) {
    if (!settings.is_object()) {
        return runtime::Err("missing settings: expected `endpoints` and `pubkey`");
    }
    // An empty list switches updates off: a build without an endpoint never asks the network.
    auto endpoints = settings.find("endpoints");
    if (endpoints == settings.end() || !endpoints->is_array()) {
        return runtime::Err("`endpoints` must be a list of URLs");
    }
    // Any non-string entry or disallowed URL rejects the whole list.
    for (const auto& endpoint : *endpoints) {
        if (!endpoint.is_string()) {
            return runtime::Err("`endpoints` must be a list of URLs");
        }
        const auto text = endpoint.get<std::string>();
        if (auto allowed = check_url_allowed(text, options_.allow_loopback_http); !allowed) {
            return runtime::Err(allowed.error());
        }
        endpoints_.push_back(text);
    }
    auto pubkey = settings.find("pubkey");
    if (pubkey == settings.end() || !pubkey->is_string()) {
        return runtime::Err("missing `pubkey`");
    }
    auto key = minisign::parse_public_key_base64(pubkey->get<std::string>());
    if (!key) {
        return runtime::Err(key.error());
    }
    public_key_ = *key;
    // The version is kept both as text, for endpoint templates and replies, and parsed, for
    // comparison.
    current_version_text_ = app.context().version;
    auto version = SemVer::parse(current_version_text_);
    if (!version) {
        return runtime::Err("the application version `" + current_version_text_ +
                            "` is not a semantic version");
    }
    current_version_ = *version;
    // An explicit install_path option takes precedence over the running executable's path.
    install_path_ = options_.install_path ? *options_.install_path : running_executable();
    if (install_path_.empty()) {
        return runtime::Err("cannot tell where the running executable is");
    }
    return {};
}

// Endpoints are tried in order, and the first usable answer decides. A transport error, unexpected
// status, invalid JSON or bad description moves on to the next endpoint, and if all fail, only the
// last error is returned.
runtime::Result<std::optional<Release>> UpdaterPlugin::check() {
    if (endpoints_.empty()) {
        return std::optional<Release>();
    }
    std::string last_error;
    for (const auto& endpoint : endpoints_) {
        const std::string url =
            fill_endpoint(endpoint, options_.target, options_.arch, current_version_text_);
        HttpOptions http;
        http.allow_loopback_http = options_.allow_loopback_http;
        http.ca_file = options_.ca_file;
        http.timeout_seconds = 30;
        http.max_body_bytes = 1024 * 1024;
        http.headers = {"Accept: application/json"};
        auto response = http_get(url, http);
        if (!response) {
            last_error = response.error();
            continue;
        }
        // Status 204 means no update is available, and any release found by an earlier check is
        // forgotten.
        if (response->status == 204) {
            std::lock_guard lock(mutex_);
            pending_.reset();
            return std::optional<Release>();
        }
        if (response->status != 200) {
            last_error = "the update endpoint " + url + " answered with status " +
                         std::to_string(response->status);
            continue;
        }
        const auto description = nlohmann::json::parse(response->body, nullptr, false);
        if (description.is_discarded()) {
            last_error = "the update endpoint " + url + " answered with invalid JSON";
            continue;
        }
        auto release = parse_release(description, options_.allow_loopback_http);
        if (!release) {
            last_error = release.error();
            continue;
        }
        std::lock_guard lock(mutex_);
        // parse_release has already parsed this version, so the optional holds a value here. A
        // release equal to or older than the running one counts as no update.
        if (SemVer::parse(release->version)->compare(current_version_) <= 0) {
            pending_.reset();
            return std::optional<Release>();
        }
        // pending_ keeps a copy for download_and_install, which accepts only a release stored
        // here.
        pending_ = *release;
        return std::optional<Release>(std::move(*release));
    }
    return runtime::Err(last_error);
}

runtime::Status UpdaterPlugin::download_and_install(
    const std::function<void(nlohmann::json)>& emit) {
    std::optional<Release> release;
    {
        std::lock_guard lock(mutex_);
        release = pending_;
    }
    if (!release) {
        return runtime::Err("no update is pending: check for an update first");
    }
    // exchange returns the previous value, so a concurrent second call sees true and fails. Done
    // clears the flag on every return path after this point.
    if (installing_.exchange(true)) {
        return runtime::Err("an update is already being installed");
    }
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(false); }
    } done{installing_};

    // The signature is read before the download so that a broken one costs no transfer.
    auto signature = minisign::parse_signature_text_or_base64(release->signature);
    if (!signature) {
        return runtime::Err("the update's signature is invalid: " + signature.error());
    }
    HttpOptions http;
    http.allow_loopback_http = options_.allow_loopback_http;
    http.ca_file = options_.ca_file;
    http.headers = {"Accept: application/octet-stream"};
    // The progress callbacks forward events to the caller; contentLength is null when the server
    // gives no length.
    http.on_start = [&](std::optional<std::uint64_t> length) {
        emit({{"event", "Started"},
              {"data", {{"contentLength", length ? nlohmann::json(*length) : nlohmann::json()}}}});
    };
    http.on_chunk = [&](std::size_t length) {
        emit({{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
    };
    auto response = http_get(release->url, http);
    if (!response) {
        return runtime::Err(response.error());
    }
    // Any 2xx status is accepted.
    if (response->status < 200 || response->status >= 300) {
        return runtime::Err("the update download from " + release->url + " answered with status " +
                            std::to_string(response->status));
    }
    emit({{"event", "Finished"}});

    const auto& body = response->body;
    // The signature covers the whole downloaded body and is checked before anything touches the
    // disk.
    auto verified = minisign::verify(
        public_key_, *signature,
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!verified) {
        return runtime::Err("the update's signature is invalid: " + verified.error());
    }
    if (auto installed = install_file(install_path_, body); !installed) {
        return runtime::Err("the update could not be installed: " + installed.error());
    }
    // pending_ is cleared only after a successful install; after any failure it remains, so the
    // call can be repeated without a new check.
    std::lock_guard lock(mutex_);
    pending_.reset();
    return {};
}

ReplyValue UpdaterPlugin::describe(const Release& release) const {
    return {{"version", release.version},
            {"currentVersion", current_version_text_},
            {"notes", release.notes ? ReplyValue(*release.notes) : ReplyValue()},
            {"date", release.pub_date ? ReplyValue(*release.pub_date) : ReplyValue()}};
}

bool UpdaterPlugin::invoke(std::string_view operation, PluginCall call) {
    // The shared pointer keeps the plugin alive while the detached thread runs, which requires the
    // plugin to be owned by a shared_ptr.
    auto self = shared_from_this();
    if (operation == "check") {
        // Network work stays off the main thread.
        std::thread([self, call = std::move(call)] {
            auto result = self->check();
            if (!result) {
                call.respond(runtime::Err(result.error()));
            } else if (!*result) {
                // A null reply tells the caller that no update is available.
                call.respond(ReplyValue());
            } else {
                call.respond(self->describe(**result));
            }
        }).detach();
        return true;
    }
    if (operation == "download_and_install") {
        std::thread([self, call = std::move(call)] {
            auto result = self->download_and_install(call.emit);
            call.respond(result ? Reply(ReplyValue()) : Reply(runtime::Err(result.error())));
        }).detach();
        return true;
    }
    // For an unknown operation, the call is left unanswered and false is returned.
    return false;
}

}  // namespace webshell
