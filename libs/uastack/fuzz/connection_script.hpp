#pragma once

// The input of the connection fuzz target, read as a script of what a client does on one
// connection. The first bytes choose how much of the handshake is done properly (so that the
// fuzzer reaches the services), every step after that starts with an op byte and takes the
// bytes it needs from the front. Reading past the end gives zeros, so any input is a script.
//
//   byte 0      handshake: bits 0-2 steps done (Hello, OpenSecureChannel, CreateSession,
//               ActivateSession; 4 and above: all), bits 3-4 the identity of the activation
//   byte 1      the Hello's limits: bits 0-1 receive buffer, bits 2-3 max message size
//   byte 2      how the bytes reach the connection: 0 at once, else in pieces of that size
//   then steps  op byte: bits 0-3 the Op, bits 4-5 the authentication token (Token), bit 6 flip
//               bytes of the encoded request, bit 7 send it in small chunks

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace uastack::fuzz {

enum class Op : std::uint8_t {
    Read,
    Browse,
    BrowseNext,
    Write,
    RawBytes,  // bytes straight to the connection
    RawBody,   // bytes as the body of a well-formed MSG or OPN chunk
    Session,   // CreateSession, ActivateSession, CloseSession and the other session services
    Channel,   // renewal, CLO, foreign ids, aborted and unfinished chunks, a second Hello
    Clock,     // sessions time out, the connection's deadline passes
    Count
};

enum class Token : std::uint8_t { Session, Session2, Null, Random };

inline constexpr std::uint8_t kFlipBytes = 0x40;
inline constexpr std::uint8_t kSmallChunks = 0x80;
inline constexpr std::uint8_t kAllHandshakeSteps = 4;

// Identities of the ActivateSession in the handshake and in Session steps.
enum class Identity : std::uint8_t { Anonymous, UserName, WrongPassword, Unknown };

class ScriptReader {
  public:
    explicit ScriptReader(std::span<const std::uint8_t> data) : data_(data) {}
    bool empty() const { return data_.empty(); }
    std::uint8_t u8() {
        if (data_.empty()) {
            return 0;
        }
        std::uint8_t value = data_[0];
        data_ = data_.subspan(1);
        return value;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }
    std::uint64_t u64() { return u32() | (static_cast<std::uint64_t>(u32()) << 32); }
    // Up to `count` bytes (fewer at the end).
    std::vector<std::uint8_t> bytes(std::size_t count) {
        count = std::min(count, data_.size());
        std::vector<std::uint8_t> out(data_.begin(), data_.begin() + count);
        data_ = data_.subspan(count);
        return out;
    }

  private:
    std::span<const std::uint8_t> data_;
};

// Writes scripts for the seed corpus.
class ScriptWriter {
  public:
    ScriptWriter& u8(std::uint8_t value) {
        out_.push_back(value);
        return *this;
    }
    ScriptWriter& u16(std::uint16_t value) { return u8(value & 0xff).u8(value >> 8); }
    ScriptWriter& u32(std::uint32_t value) { return u16(value & 0xffff).u16(value >> 16); }
    ScriptWriter& u64(std::uint64_t value) {
        return u32(static_cast<std::uint32_t>(value)).u32(static_cast<std::uint32_t>(value >> 32));
    }
    ScriptWriter& f64(double value) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return u64(bits);
    }
    ScriptWriter& bytes(std::span<const std::uint8_t> data) {
        out_.insert(out_.end(), data.begin(), data.end());
        return *this;
    }
    ScriptWriter& op(Op op, std::uint8_t flags = 0) {
        return u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(op) | flags));
    }
    const std::vector<std::uint8_t>& data() const { return out_; }

  private:
    std::vector<std::uint8_t> out_;
};

}  // namespace uastack::fuzz
