/*
 * Builds the two error texts of argument decoding and finds a named member in a JSON object.
 */
#include "quorvane/args.hpp"

namespace quorvane::args {

// For example, key "port", command "server_start" and reason "too large" give "invalid args `port`
// for command `server_start`: too large".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += reason;
    return text;
}

// Used as the reason inside invalid_args when a key is absent, e.g. "command connect missing
// required key config".
std::string missing_required_key(std::string_view command, std::string_view key) {
    std::string text = "command ";
    text += command;
    text += " missing required key ";
    text += key;
    return text;
}

const Json* find_member(const Json& arguments, std::string_view key) {
    // A non-object answers null, just as an object lacking the key does.
    if (!arguments.is_object()) {
        return nullptr;
    }
    auto it = arguments.find(key);
    return it == arguments.end() ? nullptr : &*it;
}

}  // namespace quorvane::args
