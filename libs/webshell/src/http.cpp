/*
 * Performs one GET request through libcurl and keeps the body in memory up to a size limit.
 * check_url_allowed vets the URL before any transfer starts. The write callback appends each piece
 * to a per-request Transfer, aborts as soon as the limit would be passed, and reports start and
 * progress only while the status is 2xx. http_get then turns curl's outcome into either an error
 * or a status with its body.
 */
#include "webshell/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace webshell {

namespace {

// Going through unsigned char keeps std::tolower defined for bytes above 0x7f.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The state http_get shares with the write callback for one request; started makes on_start fire
// at most once.
struct Transfer {
    CURL* curl = nullptr;
    const HttpOptions* options = nullptr;
    std::string body;
    bool started = false;
    bool too_large = false;
};

void announce_start(Transfer& transfer) {
    if (transfer.started) {
        return;
    }
    transfer.started = true;
    if (!transfer.options->on_start) {
        return;
    }
    // Stays -1 when the server announced no length, which is passed on as nothing.
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    transfer.options->on_start(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // With a 100-byte limit, 90 bytes held and a 20-byte piece arriving, 110 > 100 aborts.
    // Returning fewer bytes than were given makes curl stop, and too_large lets http_get report it
    // as an oversized response.
    if (transfer.body.size() + length > transfer.options->max_body_bytes) {
        transfer.too_large = true;
        return 0;  // aborts the transfer
    }
    transfer.body.append(data, length);
    // Progress is reported only for the body of a successful response.
    long status = 0;
    // The status is checked per piece because the bodies of redirects and error pages pass through
    // here too.
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) {
        announce_start(transfer);
        if (transfer.options->on_chunk) {
            transfer.options->on_chunk(length);
        }
    }
    return length;
}

}  // namespace

runtime::Status check_url_allowed(std::string_view url, bool allow_loopback_http) {
    const std::string scheme_and_host = lower(url.substr(0, std::min<std::size_t>(url.size(), 32)));
    if (scheme_and_host.starts_with("https://") && url.size() > 8) {
        return {};
    }
    if (allow_loopback_http && scheme_and_host.starts_with("http://127.0.0.1")) {
        const std::string_view rest = url.substr(16);
        if (rest.empty() || rest.front() == ':' || rest.front() == '/') {
            return {};
        }
    }
    return runtime::Err("refusing `" + std::string(url) + "`: only https URLs are allowed");
}

runtime::Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options) {
    if (auto allowed = check_url_allowed(url, options.allow_loopback_http); !allowed) {
        return runtime::Err(allowed.error());
    }
    static std::once_flag global_init;
    // call_once runs curl's process-wide setup a single time, even when requests start on several
    // threads.
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        return runtime::Err("could not start an HTTP transfer");
    }
    Transfer transfer;
    transfer.curl = curl.get();
    transfer.options = &options;

    curl_slist* header_list = nullptr;
    for (const auto& header : options.headers) {
        header_list = curl_slist_append(header_list, header.c_str());
    }
    // The header list is freed only when http_get returns, after curl is done with it.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(header_list,
                                                                        &curl_slist_free_all);

    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Curl enforces the scheme again, and redirects may lead only to https, even when loopback
    // http is allowed.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR,
                     options.allow_loopback_http ? "https,http" : "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    // Timeouts then work without signals, as required when curl runs on threads other than the
    // main one.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    if (options.ca_file) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_file->c_str());
        // The configured file replaces the system's authorities, and clearing the CA path keeps
        // any other certificate folder out.
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, options.timeout_seconds);
    // A stalled transfer (below 1 byte/s for a minute) is given up.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "quorvane-updater");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(handle);
    // Checked before the result code, since the abort from the write callback surfaces as a
    // generic write error.
    if (transfer.too_large) {
        return runtime::Err("the response from " + url + " is too large");
    }
    if (code != CURLE_OK) {
        return runtime::Err("request to " + url + " failed: " + curl_easy_strerror(code));
    }
    HttpResponse response;
    // Read after the transfer: any status, 404 included, is returned as a response and not as an
    // error.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    if (response.status >= 200 && response.status < 300) {
        announce_start(transfer);  // an empty body still starts (and ends) the transfer
    }
    response.body = std::move(transfer.body);
    return response;
}

}  // namespace webshell
