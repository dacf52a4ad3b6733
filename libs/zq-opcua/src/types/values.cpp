/*
 * Narrows doubles to floats that saturate at the float range, checks UTF-8 one sequence at a time,
 * replaces bad bytes before text goes into JSON, and turns system_clock instants into Unix
 * milliseconds. The checker and the replacer share utf8_sequence_length, so a byte rejected by one
 * is the same byte the other replaces. now_ms is unix_ms_at applied to the current instant.
 */
#include "zq_opcua/values.hpp"

#include <cmath>
#include <limits>

namespace zq_opcua::values {

namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text) {
    // Callers pass non-empty text because the lead byte is read without a bounds check.
    // Continuation bytes are bounds-checked, so a sequence cut short at the end yields 0.
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    // 0xC0 and 0xC1 are left out because they can only begin overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continuation(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2)) {
            return 0;
        }
        // No overlong forms, no surrogates.
        if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F)) {
            return 0;
        }
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) {
            return 0;
        }
        // A lead of 0xF0 needs a second byte of at least 0x90, which rules out overlong forms. A
        // lead of 0xF4 needs one of at most 0x8F, which keeps the code point at or below U+10FFFF.
        // Leads of 0xF5 and up fall through to the final 0.
        if ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F)) {
            return 0;
        }
        return 4;
    }
    return 0;
}

}  // namespace

float nearest_f32(double number) {
    constexpr double kLargest = std::numeric_limits<float>::max();
    // Halfway between the largest float and the next power of two: rounds up to infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    // NaN and every in-range magnitude go straight to the cast. Only magnitudes above float max,
    // infinities included, reach the branches below.
    if (std::isnan(number) || std::fabs(number) <= kLargest) {
        return static_cast<float>(number);
    }
    // Between float max and kOverflow the value clamps to float max with its sign kept. For
    // example, 3.4028235e38 gives float max, while 1e39 or an infinite input gives infinity.
    if (std::fabs(number) >= kOverflow) {
        constexpr float kInfinity = std::numeric_limits<float>::infinity();
        return number > 0 ? kInfinity : -kInfinity;
    }
    return static_cast<float>(std::copysign(kLargest, number));
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        auto length = utf8_sequence_length(text);
        if (length == 0) {
            return false;
        }
        text.remove_prefix(length);
    }
    return true;
}

std::string json_safe_text(std::string_view text) {
    // The common valid case is copied whole. Otherwise each byte that starts no valid sequence
    // becomes one three-byte U+FFFD, and the scan resumes at the very next byte, so a bad run of n
    // bytes yields n replacements.
    if (is_valid_utf8(text)) {
        return std::string(text);
    }
    std::string safe;
    safe.reserve(text.size() + 8);
    while (!text.empty()) {
        auto length = utf8_sequence_length(text);
        if (length == 0) {
            safe += "\xEF\xBF\xBD";
            length = 1;
        } else {
            safe.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return safe;
}

std::uint64_t unix_ms_at(std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    const auto since_epoch = instant.time_since_epoch();
    // Instants before the epoch clamp to 0 rather than wrapping around in the unsigned result.
    if (since_epoch < system_clock::duration::zero()) {
        return 0;
    }
    // Whole seconds and a nanosecond remainder are converted separately, so the result does not
    // depend on the clock's tick. For example, 1.2345 s gives 1*1000 + 234500000/1000000 = 1234,
    // truncated and not rounded.
    const auto whole_seconds = duration_cast<seconds>(since_epoch);
    const auto sub_second_ns = duration_cast<nanoseconds>(since_epoch - whole_seconds);
    return static_cast<std::uint64_t>(whole_seconds.count()) * 1000 +
           static_cast<std::uint64_t>(sub_second_ns.count()) / 1'000'000;
}

std::uint64_t now_ms() {
    return unix_ms_at(std::chrono::system_clock::now());
}

}  // namespace zq_opcua::values
