#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace webshell {

// One embedded file: its key (its path in the page's build output, beginning with "/") and its
// content as a raw brotli stream.
struct EmbeddedAsset {
    std::string_view key;
    std::span<const unsigned char> stored;
};

// The embedded files of the page. Lookups decode anew every time; nothing decoded is kept.
class AssetTable {
  public:
    AssetTable() = default;
    explicit AssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

    // The decoded content of `key`, or nothing when the key is absent or its stream is corrupt.
    std::optional<std::string> get(std::string_view key) const;

    // Every key with its stored bytes.
    std::span<const EmbeddedAsset> entries() const { return entries_; }

  private:
    std::span<const EmbeddedAsset> entries_;
};

// Decodes one complete brotli stream; nothing when it is corrupt or truncated.
std::optional<std::string> brotli_decode(std::span<const unsigned char> stored);

// The asset key that serves a request path: "/" and "" serve "/index.html".
std::string asset_key_for_path(std::string_view path);

// The content type sent with a file, chosen by its extension.
std::string_view content_type_for(std::string_view key);

}  // namespace webshell
