#pragma once

// Decoding of a command's named arguments from the JSON object the page sends. Every failure is
// one text: "invalid args `{key}` for command `{command}`: {reason}".

#include <nlohmann/json.hpp>
#include <runtime/result.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace quorvane::args {

using Json = nlohmann::json;

template <class T>
using ArgResult = runtime::Result<T, std::string>;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_required_key(std::string_view command, std::string_view key);

// The member `key` of `arguments`, or null when `arguments` is not an object or lacks it.
const Json* find_member(const Json& arguments, std::string_view key);

// Decodes the argument `key` of `command` with `read` (a reader yielding
// runtime::Result<T, std::string>), wrapping its failure, or the absence of the key, in the
// argument error.
template <class Reader>
auto decode(const Json& arguments, std::string_view command, std::string_view key, Reader&& read)
    -> ArgResult<typename decltype(read(std::declval<const Json&>()))::value_type> {
    const Json* member = find_member(arguments, key);
    if (member == nullptr) {
        return runtime::Err(invalid_args(key, command, missing_required_key(command, key)));
    }
    auto value = read(*member);
    if (!value) {
        return runtime::Err(invalid_args(key, command, value.error()));
    }
    return std::move(value).value();
}

// A reader that takes any JSON value as it is.
inline runtime::Result<Json, std::string> read_any(const Json& value) {
    return value;
}

}  // namespace quorvane::args
