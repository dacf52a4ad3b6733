#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace uastack::transport {

// The parts of an opc.tcp endpoint URL: opc.tcp://host[:port][/path].
struct EndpointUrl {
    std::string host;  // a host name, an IPv4 address, or an IPv6 address without its brackets
    uint16_t port = 4840;
    std::string path;  // "" or starting with '/'

    bool operator==(const EndpointUrl&) const = default;
};

// Parses an endpoint URL strictly: no blanks or control characters, no user information, query
// or fragment, a host of name characters or a bracketed IPv6 address, a port from 1 to 65535.
// The error text names the URL and what is wrong with it.
runtime::Result<EndpointUrl, std::string> parse_endpoint_url(std::string_view url);

}  // namespace uastack::transport
