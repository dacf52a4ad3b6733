#pragma once

#include <span>

namespace quorvane {

inline constexpr int window_icon_size = 32;

// The default window icon, 32 x 32 RGBA pixels from icons/icon-32.rgba, generated at build time.
std::span<const unsigned char> window_icon_rgba();

}  // namespace quorvane
