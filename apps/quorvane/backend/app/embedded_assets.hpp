#pragma once

#include <span>

#include "webshell/assets.hpp"

namespace quorvane {

// The page's built files as raw brotli streams, generated at build time.
std::span<const webshell::EmbeddedAsset> embedded_assets();

}  // namespace quorvane
