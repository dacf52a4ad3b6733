/*
 * Checks AssetTable, which holds brotli-compressed assets under exact path keys and hands back the
 * decoded text, together with the helpers that turn a request path into a key and a key into a
 * content type. The first test builds streams with the real encoder, then damages copies of them
 * to show that any stream that does not decode whole is answered as absent rather than as partial
 * text.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

#include "webshell/assets.hpp"

namespace webshell {
namespace {

// Compresses `text` at default settings into a buffer sized by the encoder's worst-case bound plus
// slack; `size` goes in as the buffer's capacity and comes back as the bytes written, so the
// resize trims to the real stream.
std::vector<unsigned char> compress(std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(
        BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

std::string page_of_400_bytes() {
    std::string page =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\" />"
        "<title>Quorvane</title>"
        "<script type=\"module\" crossorigin src=\"./assets/index.js\"></script></head>"
        "<body><div id=\"root\"></div></body></html>\n";
    // Padding with spaces to exactly 400 bytes gives a fixed length to check and a long run that
    // compresses well, so the stored stream is shorter than the page.
    page.resize(400, ' ');
    return page;
}

TEST(AssetTable, LooksUpDecodesAndTreatsCorruptStreamsAsMissing) {
    const std::string page = page_of_400_bytes();
    // A large, repetitive script spans many decoder output rounds.
    std::string script;
    for (int i = 0; i < 20000; ++i) {
        script += "export const value" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
    }
    const auto stored_page = compress(page);
    const auto stored_script = compress(script);
    // The first half of a valid stream, which starts like brotli but ends early.
    std::vector<unsigned char> truncated(stored_script.begin(),
                                         stored_script.begin() + stored_script.size() / 2);
    std::vector<unsigned char> garbage = {0x1b, 0xff, 0x00, 0x42, 0x13, 0x37, 0x99};
    // A complete valid stream followed by one extra byte, which must also be refused.
    std::vector<unsigned char> trailing = stored_page;
    trailing.push_back(0x00);
    const std::vector<unsigned char> empty;

    const EmbeddedAsset entries[] = {
        {"/index.html", stored_page}, {"/assets/index.js", stored_script},
        {"/truncated.js", truncated}, {"/garbage.css", garbage},
        {"/trailing.html", trailing}, {"/empty.txt", empty},
    };
    const AssetTable table(entries);

    ASSERT_LT(stored_page.size(), page.size());
    EXPECT_EQ(table.get("/index.html"), page);
    EXPECT_EQ(table.get("/index.html")->size(), 400u);
    EXPECT_EQ(table.get("/assets/index.js"), script);

    struct Missing {
        const char* key;
        const char* why;
    };
    for (const auto& [key, why] :
         {Missing{"/nope.html", "absent"}, Missing{"index.html", "keys match exactly"},
          Missing{"/INDEX.HTML", "keys are case-sensitive"},
          Missing{"/truncated.js", "truncated stream"}, Missing{"/garbage.css", "not brotli"},
          Missing{"/trailing.html", "bytes after the stream"},
          Missing{"/empty.txt", "no stream at all"}}) {
        EXPECT_EQ(table.get(key), std::nullopt) << key << ": " << why;
    }
    // Undecodable entries still count as entries; only lookups treat them as missing.
    EXPECT_EQ(table.entries().size(), 6u);
    EXPECT_EQ(AssetTable().get("/index.html"), std::nullopt);
}

TEST(AssetTable, MapsRequestPathsAndContentTypes) {
    EXPECT_EQ(asset_key_for_path("/"), "/index.html");
    EXPECT_EQ(asset_key_for_path(""), "/index.html");
    EXPECT_EQ(asset_key_for_path("/assets/a.js"), "/assets/a.js");
    EXPECT_EQ(asset_key_for_path("index.html"), "/index.html");

    struct Case {
        const char* key;
        const char* type;
    };
    for (const auto& [key, type] :
         {Case{"/index.html", "text/html"}, Case{"/assets/index-4ffAC8Hw.js", "text/javascript"},
          Case{"/assets/index-D9TStNcb.css", "text/css"}, Case{"/icon.svg", "image/svg+xml"},
          Case{"/font.woff2", "font/woff2"}, Case{"/blob", "application/octet-stream"}}) {
        EXPECT_EQ(content_type_for(key), type) << key;
    }
}

}  // namespace
}  // namespace webshell
