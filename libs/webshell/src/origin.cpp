#include "webshell/origin.hpp"

#include <cctype>

#include "webshell/app.hpp"

namespace webshell {

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// A letter followed by letters, digits, '+', '-' or '.', as the URI syntax requires.
bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) {
        return false;
    }
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> origin_of(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || !valid_scheme(uri.substr(0, colon))) {
        return std::nullopt;
    }
    const std::string scheme = lowered(uri.substr(0, colon));
    std::string_view rest = uri.substr(colon + 1);
    if (scheme == "blob") {
        return origin_of(rest);
    }
    if (!rest.starts_with("//")) {
        return std::nullopt;
    }
    rest.remove_prefix(2);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        return std::nullopt;
    }
    return scheme + "://" + lowered(authority);
}

// A development URL that has no origin falls back to the scheme's localhost origin.
std::string app_origin(const Context& context) {
    if (context.dev_url) {
        if (auto origin = origin_of(*context.dev_url)) {
            return *origin;
        }
    }
    return lowered(context.uri_scheme) + "://localhost";
}

bool is_app_page(std::string_view uri, const Context& context) {
    const auto origin = origin_of(uri);
    return origin && *origin == app_origin(context);
}

}  // namespace webshell
