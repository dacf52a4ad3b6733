#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace webshell {

struct HttpOptions {
    // Plain http is accepted only for the loopback address, and only when this is set (tests).
    bool allow_loopback_http = false;
    // PEM file of the certificate authorities to trust instead of the system's.
    std::optional<std::string> ca_file;
    long connect_timeout_seconds = 30;
    long timeout_seconds = 0;  // whole transfer; 0 for none
    std::vector<std::string> headers;
    std::size_t max_body_bytes = 512u * 1024 * 1024;
    // Called once before the first body bytes with the announced length, if any.
    std::function<void(std::optional<std::uint64_t> content_length)> on_start;
    // Called for every received piece of the body.
    std::function<void(std::size_t chunk_length)> on_chunk;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Refuses every URL that is not https (or loopback http when allowed).
runtime::Status check_url_allowed(std::string_view url, bool allow_loopback_http);

// A GET request; transport failures and refused URLs are errors, any HTTP status is a response.
runtime::Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options);

}  // namespace webshell
