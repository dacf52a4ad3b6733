// Which connection gives its slot up when a newcomer finds every slot taken.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connection_slots.hpp"

namespace uastack::server {
namespace {

using detail::ConnectionSlots;
using detail::Handshake;

const auto kHost = boost::asio::ip::make_address("127.0.0.1");

TEST(ConnectionSlots, TheLeastAdvancedHandshakeMakesRoomOldestFirst) {
    ConnectionSlots slots(4);
    std::vector<std::string> closed;
    auto take = [&](const std::string& name) {
        return slots.take(kHost, [&closed, name] { closed.push_back(name); });
    };
    auto done = take("done");
    auto hello_old = take("hello, old");
    auto silent_old = take("silent, old");
    auto silent_new = take("silent, new");
    ASSERT_TRUE(done && hello_old && silent_old && silent_new);
    slots.advance(*done, Handshake::NoChannel);
    slots.advance(*done, Handshake::Done);
    slots.advance(*hello_old, Handshake::NoChannel);
    // Going back is not a thing a connection does; it keeps what it reached.
    slots.advance(*hello_old, Handshake::NoHello);

    // Newcomers that finish their handshake at once: the silent ones make room first, the
    // older before the newer, then the one that said Hello, though it is older than both.
    for (const char* expected : {"silent, old", "silent, new", "hello, old"}) {
        auto slot = take("newcomer");
        ASSERT_TRUE(slot) << expected;
        slots.advance(*slot, Handshake::Done);
        ASSERT_FALSE(closed.empty());
        EXPECT_EQ(closed.back(), expected);
        EXPECT_EQ(slots.taken(), 4u);
    }
    EXPECT_FALSE(take("refused"));
    EXPECT_EQ(closed.size(), 3u);
}

// A slot released by its connection is free again; one that made room before is gone already,
// and its release takes nobody else's.
TEST(ConnectionSlots, ReleasedSlotsAreFreeAgain) {
    ConnectionSlots slots(2);
    int closed = 0;
    auto take_done = [&] {
        auto slot = slots.take(kHost, [&] { ++closed; });
        if (slot) {
            slots.advance(*slot, Handshake::Done);
        }
        return slot;
    };
    auto first = take_done();
    auto second = slots.take(kHost, [&] { ++closed; });
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(take_done());  // the silent second made room
    EXPECT_EQ(closed, 1);
    slots.release(*second);
    EXPECT_EQ(slots.taken(), 2u);
    EXPECT_FALSE(take_done());
    slots.release(*first);
    EXPECT_TRUE(take_done());
    EXPECT_EQ(closed, 1);
}

// A newcomer finds every slot taken: whose slot it gets, by host, stage and age. Occupants are
// listed oldest first; a channel "in session" holds an activated session when the table asks.
TEST(ConnectionSlots, TheHostHoldingTheMostMakesRoomThenTheLeastAdvanced) {
    enum Stage { NoHello, NoChannel, NoSession, InSession };
    struct Occupant {
        const char* host;
        Stage stage;
    };
    struct Case {
        const char* what;
        std::vector<Occupant> occupants;
        std::optional<std::size_t> victim;  // none: the newcomer is refused
    };
    const std::vector<Case> cases = {
        {"one host: the least advanced, the oldest of equals",
         {{"127.0.0.1", NoSession},
          {"127.0.0.1", NoChannel},
          {"127.0.0.1", NoHello},
          {"127.0.0.1", NoHello}},
         2},
        {"a channel without a session gives way before one in session",
         {{"127.0.0.1", InSession}, {"127.0.0.1", NoSession}, {"127.0.0.1", InSession}},
         1},
        {"the host holding the most gives way, though further on",
         {{"127.0.0.2", NoHello},
          {"127.0.0.1", NoSession},
          {"127.0.0.1", NoChannel},
          {"127.0.0.1", NoChannel}},
         2},
        {"a flood's host gives way before a newer newcomer from elsewhere",
         {{"127.0.0.1", NoChannel},
          {"127.0.0.1", NoChannel},
          {"127.0.0.1", NoChannel},
          {"127.0.0.2", NoHello}},
         0},
        {"a host's connections in session do not count against it",
         {{"127.0.0.1", InSession},
          {"127.0.0.1", InSession},
          {"127.0.0.1", NoChannel},
          {"127.0.0.2", NoChannel},
          {"127.0.0.2", NoChannel}},
         3},
        {"an IPv4 peer mapped into IPv6 is its IPv4 host",
         {{"::ffff:127.0.0.2", NoChannel}, {"127.0.0.2", NoChannel}, {"127.0.0.1", NoHello}},
         0},
        {"one IPv6 /64 is one host",
         {{"127.0.0.1", NoHello}, {"fd00::1", NoChannel}, {"fd00::2", NoChannel}},
         1},
        {"every channel in session: refused",
         {{"127.0.0.1", InSession}, {"127.0.0.2", InSession}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        std::set<std::uint32_t> in_session;
        ConnectionSlots slots(c.occupants.size(),
                              [&](std::uint32_t channel) { return in_session.contains(channel); });
        std::vector<std::size_t> closed;
        for (std::size_t i = 0; i < c.occupants.size(); ++i) {
            const auto& occupant = c.occupants[i];
            auto slot = slots.take(boost::asio::ip::make_address(occupant.host),
                                   [&closed, i] { closed.push_back(i); });
            ASSERT_TRUE(slot) << c.what;
            const auto channel = static_cast<std::uint32_t>(i + 1);
            if (occupant.stage >= NoChannel) {
                slots.advance(*slot, Handshake::NoChannel);
            }
            if (occupant.stage >= NoSession) {
                slots.advance(*slot, Handshake::NoSession, channel);
            }
            // Asked when the table chooses, not told when the session came.
            if (occupant.stage == InSession) {
                in_session.insert(channel);
            }
        }
        auto newcomer = slots.take(boost::asio::ip::make_address("127.0.0.9"), [] {});
        EXPECT_EQ(newcomer.has_value(), c.victim.has_value()) << c.what;
        if (c.victim) {
            EXPECT_EQ(closed, std::vector<std::size_t>{*c.victim}) << c.what;
        } else {
            EXPECT_TRUE(closed.empty()) << c.what;
        }
        EXPECT_EQ(slots.taken(), c.occupants.size()) << c.what;
    }
}

}  // namespace
}  // namespace uastack::server
