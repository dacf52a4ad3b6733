#pragma once

// The one reading of node-id text, "ns=N;s=NAME" or "ns=N;i=NUMBER", as the page, the records
// and the default variables write it. The client and the server interpret the parts with rules
// of their own (opcua_client::parse_node_id, server::parse_node_id); both start from here.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace zq_opcua::node_id_text {

// The parts of a text that begins with "ns=" and has a ';' after it. Nothing is trimmed and
// every comparison is exact and case-sensitive.
struct NodeIdText {
    std::string_view namespace_text;  // between "ns=" and the first ';' (not yet read)
    std::string_view identifier;      // everything after that ';', possibly empty
    // 's' or 'i' when the identifier begins with that letter, else 0.
    char kind = 0;
    bool kind_has_equals = false;  // the letter is followed by '=' ("s=", "i=")
    std::string_view body;         // the identifier after the letter and its '='
};

// Splits `text`; fails with "missing ns=" or "missing ;".
runtime::Result<NodeIdText, std::string> split(std::string_view text);

// An unsigned decimal number of at most `max`: one optional leading '+', then the digits 0-9
// only, leading zeros allowed. Fails with "cannot parse integer from empty string", "invalid
// digit found in string" or "number too large to fit in target type" (a value that grows past
// `max` is noticed before a later bad character).
runtime::Result<std::uint64_t, std::string> read_unsigned(std::string_view text, std::uint64_t max);

}  // namespace zq_opcua::node_id_text
