#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zq_opcua/values.hpp"

namespace zq_opcua::opcua_client::detail {

using values::is_valid_utf8;
using values::json_safe_text;

// ["first", "second \"quoted\""]: each text as a double-quoted literal with backslash escapes.
std::string quoted_list(const std::vector<std::string>& texts);

}  // namespace zq_opcua::opcua_client::detail
