#pragma once

#include <string>
#include <utility>

namespace zq_protocol {

// The failure of a protocol client operation. Callers only ever show it as text: the display
// text is a fixed prefix per kind followed by the carried text, unchanged.
class ProtocolError {
  public:
    enum class Kind {
        ConnectionFailed,
        Timeout,
        ReadFailed,
        ConnectionLost,
        WriteFailed,
        NotConnected,
        InvalidConfig,
        Protocol,
    };

    static ProtocolError connection_failed(std::string text) {
        return {Kind::ConnectionFailed, std::move(text)};
    }
    static ProtocolError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
    static ProtocolError read_failed(std::string text) {
        return {Kind::ReadFailed, std::move(text)};
    }
    // A read that failed because the session or its connection is gone: no later call can work.
    static ProtocolError connection_lost(std::string text) {
        return {Kind::ConnectionLost, std::move(text)};
    }
    static ProtocolError write_failed(std::string text) {
        return {Kind::WriteFailed, std::move(text)};
    }
    static ProtocolError not_connected() { return {Kind::NotConnected, {}}; }
    static ProtocolError invalid_config(std::string text) {
        return {Kind::InvalidConfig, std::move(text)};
    }
    static ProtocolError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The carried text; empty for NotConnected.
    const std::string& text() const { return text_; }

    std::string to_string() const {
        switch (kind_) {
            case Kind::ConnectionFailed:
                return "Connection failed: " + text_;
            case Kind::Timeout:
                return "Timeout: " + text_;
            case Kind::ReadFailed:
                return "Read failed: " + text_;
            case Kind::ConnectionLost:
                return "Connection lost: " + text_;
            case Kind::WriteFailed:
                return "Write failed: " + text_;
            case Kind::NotConnected:
                return "Not connected";
            case Kind::InvalidConfig:
                return "Invalid config: " + text_;
            case Kind::Protocol:
                return "Protocol error: " + text_;
        }
        return "Protocol error: " + text_;
    }
    std::string display() const { return to_string(); }

    bool operator==(const ProtocolError&) const = default;

  private:
    ProtocolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

inline std::string to_string(const ProtocolError& error) {
    return error.to_string();
}

}  // namespace zq_protocol
