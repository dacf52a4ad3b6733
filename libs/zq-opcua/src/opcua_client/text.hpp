#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zq_opcua::opcua_client::detail {

bool is_valid_utf8(std::string_view text);

// `text` unchanged when it is valid UTF-8; otherwise each invalid sequence becomes U+FFFD, so
// that texts from a server can always be written as JSON.
std::string json_safe_text(std::string_view text);

// ["first", "second \"quoted\""]: each text as a double-quoted literal with backslash escapes.
std::string quoted_list(const std::vector<std::string>& texts);

}  // namespace zq_opcua::opcua_client::detail
