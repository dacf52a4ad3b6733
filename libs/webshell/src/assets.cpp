/*
 * Serves the embedded page files: a request path becomes a table key, the entry is found by a
 * linear search and Brotli-decompressed on every lookup, and the key's extension picks the content
 * type.
 */
#include "webshell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace webshell {

std::optional<std::string> brotli_decode(std::span<const unsigned char> stored) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) {
        return std::nullopt;
    }
    std::string out;
    // The output is at least as long as the compressed input, with a floor of 64 bytes.
    out.reserve(std::max<std::size_t>(stored.size(), 64));
    const uint8_t* next_in = stored.data();
    std::size_t available_in = stored.size();
    uint8_t buffer[16384];
    // Decompresses in 16 KiB pieces, appending what each call produced before looking at its
    // result, so the output of the final call is kept.
    for (;;) {
        uint8_t* next_out = buffer;
        std::size_t available_out = sizeof buffer;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the stored data is not one stream.
                if (available_in != 0) {
                    return std::nullopt;
                }
                return out;
            // The buffer filled up; loop again with an empty one.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [key](const EmbeddedAsset& asset) { return asset.key == key; });
    if (it == entries_.end()) {
        return std::nullopt;
    }
    // Both an unknown key and data that do not decode come back as nothing.
    return brotli_decode(it->stored);
}

std::string asset_key_for_path(std::string_view path) {
    // "" and "/" give "/index.html", "app.js" becomes "/app.js", and a path already starting with
    // "/" is kept unchanged.
    if (path.empty() || path == "/") {
        return "/index.html";
    }
    if (path.front() != '/') {
        std::string key(1, '/');  // built up in place: g++ 12 warns falsely on "/" + string
        key.append(path);
        return key;
    }
    return std::string(path);
}

std::string_view content_type_for(std::string_view key) {
    struct Mapping {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Mapping mappings[] = {
        {".html", "text/html"}, {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},  {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
        {".woff", "font/woff"}, {".txt", "text/plain"},        {".wasm", "application/wasm"},
    };
    // The first suffix that matches wins, and matching is case-sensitive: "logo.PNG" is served as
    // application/octet-stream.
    for (const auto& mapping : mappings) {
        if (key.ends_with(mapping.extension)) {
            return mapping.type;
        }
    }
    return "application/octet-stream";
}

}  // namespace webshell
