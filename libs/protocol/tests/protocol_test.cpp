/*
 * Checks two parts of the protocol library. First, every ProtocolError factory must render as a
 * fixed prefix followed by its carried text, and all three string functions must give the same
 * result. Second, at compile time, the ProtocolClient concept must accept one conforming client
 * shape and reject two others. The client shapes are declarations only, and nothing here calls
 * them, so they need no bodies.
 */
#include <zq_protocol/error.hpp>
#include <zq_protocol/traits.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zq_protocol::ProtocolError;

struct DisplayCase {
    ProtocolError error;
    std::string expected;
};

TEST(ProtocolError, DisplaysPrefixAndCarriedTextUnchanged) {
    // The cases pin edge behaviour: empty text still keeps the colon and space, and text that
    // already starts with a prefix gets a second one. Newlines, quotes and multi-byte UTF-8 pass
    // through without escaping.
    const std::vector<DisplayCase> cases = {
        {ProtocolError::connection_failed("refused"), "Connection failed: refused"},
        {ProtocolError::connection_failed(""), "Connection failed: "},
        {ProtocolError::timeout("5 s"), "Timeout: 5 s"},
        {ProtocolError::read_failed("BadTimeout"), "Read failed: BadTimeout"},
        {ProtocolError::read_failed("Read failed: BadTimeout"),
         "Read failed: Read failed: BadTimeout"},
        {ProtocolError::connection_lost("Read failed: BadConnectionClosed"),
         "Connection lost: Read failed: BadConnectionClosed"},
        {ProtocolError::write_failed("BadTypeMismatch"), "Write failed: BadTypeMismatch"},
        {ProtocolError::not_connected(), "Not connected"},
        {ProtocolError::invalid_config("url"), "Invalid config: url"},
        {ProtocolError::protocol("closed"), "Protocol error: closed"},
        {ProtocolError::connection_failed("line one\nline two \xE2\x80\x94 \"quoted\""),
         "Connection failed: line one\nline two \xE2\x80\x94 \"quoted\""},
    };
    // Each case goes through the member to_string, display and the free to_string, so all three
    // must stay in agreement.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.expected);
        EXPECT_EQ(c.error.display(), c.expected);
        EXPECT_EQ(zq_protocol::to_string(c.error), c.expected);
    }
}

// A client shape that satisfies the interface, and ones that do not.
struct Config {};
struct Tag {};
struct Value {};

struct GoodClient {
    static runtime::Task<zq_protocol::ProtocolResult<std::unique_ptr<GoodClient>>> connect(Config);
    runtime::Task<zq_protocol::ProtocolResult<std::vector<Value>>> read(const std::vector<Tag>&);
    runtime::Task<zq_protocol::ProtocolResult<void>> write(const Tag&, Value);
    runtime::Task<zq_protocol::ProtocolResult<void>> disconnect();
};

// Differs from GoodClient in two ways: connect yields a shared_ptr, and disconnect returns a
// Result with a string error instead of a ProtocolResult. The concept must reject it.
struct ClientWithStringErrors {
    static runtime::Task<zq_protocol::ProtocolResult<std::shared_ptr<ClientWithStringErrors>>>
        connect(Config);
    runtime::Task<zq_protocol::ProtocolResult<std::vector<Value>>> read(const std::vector<Tag>&);
    runtime::Task<zq_protocol::ProtocolResult<void>> write(const Tag&, Value);
    runtime::Task<runtime::Result<void, std::string>> disconnect();
};

// Same as GoodClient except that the static connect is absent.
struct ClientWithoutConnect {
    runtime::Task<zq_protocol::ProtocolResult<std::vector<Value>>> read(const std::vector<Tag>&);
    runtime::Task<zq_protocol::ProtocolResult<void>> write(const Tag&, Value);
    runtime::Task<zq_protocol::ProtocolResult<void>> disconnect();
};

static_assert(zq_protocol::ProtocolClient<GoodClient, Config, Tag, Value>);
static_assert(!zq_protocol::ProtocolClient<ClientWithStringErrors, Config, Tag, Value>);
static_assert(!zq_protocol::ProtocolClient<ClientWithoutConnect, Config, Tag, Value>);

}  // namespace
