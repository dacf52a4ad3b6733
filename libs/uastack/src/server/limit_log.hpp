#pragma once

// Diagnostics of refused requests and connections. Each refusal is logged as one line; a burst
// of the same kind is folded so that an abusive peer cannot flood standard error.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace uastack::server::detail {

// A text the peer chose (a session name, a user name) appears in a log line cut to this many
// bytes, so that a peer cannot fill standard error with texts of megabytes.
inline constexpr std::size_t kLoggedPeerTextLength = 256;

// `text` as a log line shows it: whole up to kLoggedPeerTextLength bytes; longer, cut there (not
// inside a UTF-8 sequence) and followed by "..." and its length. Control characters are written
// as \xNN, so that a peer cannot end the line and forge one of its own.
inline std::string peer_text_for_log(std::string_view text) {
    std::size_t cut = text.size();
    if (text.size() > kLoggedPeerTextLength) {
        cut = kLoggedPeerTextLength;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;  // text[cut] continues a UTF-8 sequence: cut before the sequence
        }
    }
    std::string shown;
    shown.reserve(cut);
    for (const char c : text.substr(0, cut)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            static constexpr char kHex[] = "0123456789abcdef";
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0xF];
        } else {
            shown += c;
        }
    }
    if (cut < text.size()) {
        shown += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return shown;
}

enum class Limit : std::uint8_t {
    Connections,
    Sessions,
    HelloTimeout,
    MessageSize,
    Protocol,
    ItemsPerRequest,
    ContinuationPoints,
    Identity,
    SessionTimeout,
    PeerMemory,
    Count,
};

class LimitLog {
  public:
    // Writes "[uastack-server] <text>" unless a line of the same kind went out less than a
    // second ago; the folded ones are counted in the next line of that kind.
    void report(Limit kind, const std::string& text) {
        auto index = static_cast<std::size_t>(kind);
        auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        auto last = last_[index].load();
        if (last != 0 &&
            now - last < std::chrono::steady_clock::duration(std::chrono::seconds(1)).count()) {
            folded_[index].fetch_add(1);
            return;
        }
        if (!last_[index].compare_exchange_strong(last, now)) {
            folded_[index].fetch_add(1);
            return;
        }
        auto folded = folded_[index].exchange(0);
        if (folded > 0) {
            std::fprintf(stderr, "[uastack-server] %s (and %llu more like it)\n", text.c_str(),
                         static_cast<unsigned long long>(folded));
        } else {
            std::fprintf(stderr, "[uastack-server] %s\n", text.c_str());
        }
    }

  private:
    static constexpr std::size_t kKinds = static_cast<std::size_t>(Limit::Count);
    std::array<std::atomic<std::int64_t>, kKinds> last_{};
    std::array<std::atomic<std::uint64_t>, kKinds> folded_{};
};

}  // namespace uastack::server::detail
