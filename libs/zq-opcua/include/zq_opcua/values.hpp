#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "uastack/types.hpp"

// Helpers shared by the client connector and the built-in server: texts made safe for JSON, 32-bit
// float rounding and the Unix-millisecond clock.
namespace zq_opcua::values {

// The nearest 32-bit float; beyond the float range an infinity, as IEEE rounding gives (a plain
// cast would be undefined there).
float nearest_f32(double number);

bool is_valid_utf8(std::string_view text);

// `text` unchanged when it is valid UTF-8; otherwise each invalid sequence becomes U+FFFD, so
// that texts from a peer can always be written as JSON.
std::string json_safe_text(std::string_view text);

// Unix time in milliseconds: whole seconds times 1000 plus nanoseconds / 1,000,000; 0 before 1970.
std::uint64_t unix_ms_at(std::chrono::system_clock::time_point instant);
std::uint64_t now_ms();

}  // namespace zq_opcua::values
