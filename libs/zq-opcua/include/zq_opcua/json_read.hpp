#pragma once

// Reading typed values out of parsed JSON with the project's one wording for failures:
// "invalid type: {found}, expected {what}" and "invalid value: {found}, expected {what}".
// Every reader of page input (records, device profiles, command arguments) goes through here so
// that the page always sees the same description of a value it sent.

#include <nlohmann/json.hpp>
#include <runtime/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zq_opcua::json_read {

using Json = nlohmann::json;

template <class T>
using ReadResult = runtime::Result<T, std::string>;

// Expectation texts for the number readers.
inline constexpr std::string_view kExpectU64 = "an unsigned 64-bit integer";
inline constexpr std::string_view kExpectU16 = "an unsigned 16-bit integer";
inline constexpr std::string_view kExpectF64 = "a 64-bit float";
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectSequence = "a sequence";

// How a found value is named in failure texts: null, boolean `true`, integer `-1`,
// floating point `1.5`, string "text", sequence, map.
std::string describe(const Json& found);

// "invalid type: {describe(found)}, expected {expected}"
std::string invalid_type(const Json& found, std::string_view expected);
// "invalid value: {describe(found)}, expected {expected}"
std::string invalid_value(const Json& found, std::string_view expected);

ReadResult<std::string> read_string(const Json& value);
// null reads as absent; anything else must be a string.
ReadResult<std::optional<std::string>> read_optional_string(const Json& value);
ReadResult<std::uint64_t> read_u64(const Json& value);
ReadResult<std::uint16_t> read_u16(const Json& value);
// Any JSON number; integers are converted.
ReadResult<double> read_f64(const Json& value);
ReadResult<bool> read_bool(const Json& value);

}  // namespace zq_opcua::json_read
