/*
 * Splits node-id texts of the form ns=<namespace>;<identifier> and parses unsigned decimal text.
 */
#include "zq_opcua/node_id_text.hpp"

namespace zq_opcua::node_id_text {

// For example, "ns=3;s=Pump.Speed" gives namespace text "3", identifier "s=Pump.Speed", kind 's'
// and body "Pump.Speed". An identifier that starts with any other letter leaves kind and body as
// they were.
runtime::Result<NodeIdText, std::string> split(std::string_view text) {
    if (!text.starts_with("ns=")) {
        return runtime::Err("missing ns=");
    }
    const auto separator = text.find(';', 3);
    if (separator == std::string_view::npos) {
        return runtime::Err("missing ;");
    }
    NodeIdText parts;
    parts.namespace_text = text.substr(3, separator - 3);
    parts.identifier = text.substr(separator + 1);
    if (parts.identifier.starts_with('s') || parts.identifier.starts_with('i')) {
        parts.kind = parts.identifier.front();
        parts.body = parts.identifier.substr(1);
        if (parts.body.starts_with('=')) {
            parts.kind_has_equals = true;
            parts.body.remove_prefix(1);
        }
    }
    return parts;
}

runtime::Result<std::uint64_t, std::string> read_unsigned(std::string_view text,
                                                          std::uint64_t max) {
    if (text.empty()) {
        return runtime::Err("cannot parse integer from empty string");
    }
    if (text == "+" || text == "-") {
        return runtime::Err("invalid digit found in string");
    }
    // A single leading '+' is dropped, and '-' never parses.
    if (text.front() == '+') {
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return runtime::Err("invalid digit found in string");
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying: with max 65535, value 6553 takes digit 5 (giving 65535) but
        // not digit 6.
        if (value > (max - digit) / 10) {
            return runtime::Err("number too large to fit in target type");
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace zq_opcua::node_id_text
