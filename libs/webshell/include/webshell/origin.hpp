#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace webshell {

struct Context;

// The origin of `uri` as scheme://host[:port], both lowered; a blob: address has the origin of
// the page that made it. Nothing for addresses without a host (about:, data:, file:///...) and
// for any with a user part, which could pass for another host.
std::optional<std::string> origin_of(std::string_view uri);

// The one origin whose pages the windows show and answer: <scheme>://localhost, or the
// development server's origin in a development build.
std::string app_origin(const Context& context);

// Whether `uri` is one of the application's own pages.
bool is_app_page(std::string_view uri, const Context& context);

}  // namespace webshell
