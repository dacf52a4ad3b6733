/*
 * Formats a list of texts for error messages as a bracketed, comma-separated list of double-quoted
 * literals, so that complaints containing quotes or control bytes stay on one readable line.
 */
#include "text.hpp"

#include <cstdint>
#include <cstdio>

namespace zq_opcua::opcua_client::detail {

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += '"';
        // Escaping is per byte, so a multi-byte UTF-8 character is copied through byte by byte.
        for (char c : texts[i]) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\0':
                    out += "\\0";
                    break;
                default:
                    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) {
                        char escape[16];
                        std::snprintf(escape, sizeof escape, "\\u{%x}",
                                      static_cast<unsigned>(static_cast<uint8_t>(c)));
                        out += escape;
                    } else {
                        out += c;
                    }
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

}  // namespace zq_opcua::opcua_client::detail
