/*
 * Checks and splits an opc.tcp endpoint URL into host, optional port and path, returning a
 * readable reason on refusal. The scheme is matched case-insensitively, and blanks, control
 * characters, a query, a fragment and user information are all refused. A bracketed authority must
 * hold a parseable IPv6 address, and any other host may only use letters, digits, '-', '.' and
 * '_'.
 */
#include "uastack/transport/endpoint_url.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <cctype>
#include <charconv>

namespace uastack::transport {

namespace {

constexpr std::string_view kScheme = "opc.tcp://";

// Compares byte by byte after tolower; the unsigned char cast keeps bytes above 0x7f out of the
// undefined negative range of tolower.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool is_host_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

runtime::Result<EndpointUrl, std::string> parse_endpoint_url(std::string_view url) {
    // Builds every refusal message with the full URL quoted, so callers can report it without
    // adding context.
    auto refuse = [&](std::string_view reason) {
        return runtime::Err("invalid endpoint URL \"" + std::string(url) +
                            "\": " + std::string(reason));
    };
    if (url.empty()) {
        return runtime::Err(std::string("invalid endpoint URL: it is empty"));
    }
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        // Space (0x20), every control character below it and DEL are refused anywhere in the URL,
        // host and path included.
        if (byte <= 0x20 || byte == 0x7f) {
            return refuse("it contains a blank or a control character");
        }
    }
    if (url.size() < kScheme.size() ||
        !equals_ignoring_case(url.substr(0, kScheme.size()), kScheme)) {
        return refuse("it must begin with opc.tcp://");
    }
    if (url.find_first_of("?#") != std::string_view::npos) {
        return refuse("a query or fragment is not allowed");
    }

    std::string_view rest = url.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    EndpointUrl parsed;
    parsed.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));

    if (authority.find('@') != std::string_view::npos) {
        return refuse("user information is not allowed");
    }

    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return refuse("the IPv6 address has no closing ]");
        }
        // The brackets are stripped, so "[::1]:4840" stores host "::1"; an empty "[]" is refused
        // as well.
        std::string address(authority.substr(1, close - 1));
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(address, ec);
        if (ec || address.empty()) {
            return refuse("\"" + address + "\" is not an IPv6 address");
        }
        parsed.host = address;
        std::string_view after = authority.substr(close + 1);
        // Only ":port" may follow the closing bracket; "[::1]x" is refused.
        if (!after.empty()) {
            if (after.front() != ':') {
                return refuse("unexpected text after the IPv6 address");
            }
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        // The first colon splits host and port, so an unbracketed IPv6 literal fails the host
        // character check.
        const std::size_t colon = authority.find(':');
        std::string_view host = authority.substr(0, colon);
        if (host.empty()) {
            return refuse("the host is missing");
        }
        for (char c : host) {
            if (!is_host_name_char(c)) {
                return refuse("the host \"" + std::string(host) + "\" contains '" +
                              std::string(1, c) + "'");
            }
        }
        parsed.host = std::string(host);
        // A colon with nothing after it still sets has_port, and the empty port text is then
        // refused below.
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
    }

    if (has_port) {
        unsigned value = 0;
        const char* end = port_text.data() + port_text.size();
        auto [ptr, ec] = std::from_chars(port_text.data(), end, value);
        // The digit check refuses signs and empty text, and from_chars refuses overflow; "0" and
        // "70000" fail the 1 to 65535 range check. With no colon at all, parsed.port is left
        // unchanged.
        const bool digits_only = !port_text.empty() && port_text.find_first_not_of("0123456789") ==
                                                           std::string_view::npos;
        if (!digits_only || ec != std::errc() || ptr != end || value == 0 || value > 65535) {
            return refuse("the port \"" + std::string(port_text) +
                          "\" is not a number from 1 to 65535");
        }
        parsed.port = static_cast<uint16_t>(value);
    }
    return parsed;
}

}  // namespace uastack::transport
