// Which connection gives its slot up when a newcomer finds every slot taken.

#include <gtest/gtest.h>

#include <chrono>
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

// Newcomers from one host, one after another: each closes the connection that has waited
// longest in its stage, whatever the stage. One that moves on starts its wait again; going back
// is not a thing a connection does, and does not restart it.
TEST(ConnectionSlots, AConnectionThatMovesOnStartsItsWaitAgain) {
    using std::chrono::seconds;
    const auto t0 = ConnectionSlots::Clock::now();
    ConnectionSlots slots(5);
    std::vector<std::string> closed;
    auto take = [&](const std::string& name, seconds at) {
        return slots.take(
            kHost, [&closed, name] { closed.push_back(name); }, t0 + at);
    };
    auto done = take("done", seconds(0));
    auto moved_early = take("moved on early", seconds(0));
    auto moved_late = take("moved on late", seconds(0));
    auto silent_old = take("silent, old", seconds(2));
    auto silent_new = take("silent, new", seconds(3));
    ASSERT_TRUE(done && moved_early && moved_late && silent_old && silent_new);
    slots.advance(*done, Handshake::Done, 0, t0 + seconds(1));
    slots.advance(*moved_early, Handshake::NoChannel, 0, t0 + seconds(1));
    slots.advance(*moved_early, Handshake::NoHello, 0, t0 + seconds(9));
    slots.advance(*moved_late, Handshake::NoChannel, 0, t0 + seconds(4));
    slots.advance(*silent_new, Handshake::NoHello, 0, t0 + seconds(9));

    // Newcomers that finish their handshake at once.
    for (const char* expected : {"moved on early", "silent, old", "silent, new", "moved on late"}) {
        auto slot = take("newcomer", seconds(10));
        ASSERT_TRUE(slot) << expected;
        slots.advance(*slot, Handshake::Done, 0, t0 + seconds(10));
        ASSERT_FALSE(closed.empty());
        EXPECT_EQ(closed.back(), expected);
        EXPECT_EQ(slots.taken(), 5u);
    }
    EXPECT_FALSE(take("refused", seconds(11)));
    EXPECT_EQ(closed.size(), 4u);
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

// A newcomer finds every slot taken: whose slot it gets, by host, stage and how long each has
// waited in its stage. Occupants are listed in the order they came; a channel "in session" holds
// an activated session when the table asks; a closing one only sends what it has left.
TEST(ConnectionSlots, TheHostHoldingTheMostMakesRoomThenTheLongestWaitInAStage) {
    enum Stage { NoHello, NoChannel, NoSession, InSession };
    struct Occupant {
        const char* host;
        Stage stage;
        int waited_ms;  // in its stage, when the newcomer comes
        bool closing = false;
    };
    struct Case {
        const char* what;
        std::vector<Occupant> occupants;
        std::optional<std::size_t> victim;  // none: the newcomer is refused
    };
    const std::vector<Case> cases = {
        {"one host: the longest wait, whatever the stage",
         {{"127.0.0.1", NoHello, 20},
          {"127.0.0.1", NoSession, 30},
          {"127.0.0.1", NoChannel, 10},
          {"127.0.0.1", NoHello, 5}},
         1},
        {"behind a flood's address: its oldest stalled Hello goes, not a fresh connection",
         {{"127.0.0.1", NoChannel, 900},
          {"127.0.0.1", NoChannel, 800},
          {"127.0.0.1", NoChannel, 700},
          {"127.0.0.1", NoHello, 1}},
         0},
        {"equal waits: the least advanced, then the oldest",
         {{"127.0.0.1", NoChannel, 50}, {"127.0.0.1", NoHello, 50}, {"127.0.0.1", NoHello, 50}},
         1},
        {"a channel without a session gives way before one in session",
         {{"127.0.0.1", InSession, 100},
          {"127.0.0.1", NoSession, 1},
          {"127.0.0.1", InSession, 100}},
         1},
        {"the host holding the most gives way, though its connections waited less",
         {{"127.0.0.2", NoHello, 1000},
          {"127.0.0.1", NoSession, 10},
          {"127.0.0.1", NoChannel, 30},
          {"127.0.0.1", NoChannel, 20}},
         2},
        {"a flood's host gives way before a newer newcomer from elsewhere",
         {{"127.0.0.1", NoChannel, 10},
          {"127.0.0.1", NoChannel, 30},
          {"127.0.0.1", NoChannel, 20},
          {"127.0.0.2", NoHello, 1}},
         1},
        {"a host's connections in session do not count against it",
         {{"127.0.0.1", InSession, 100},
          {"127.0.0.1", InSession, 100},
          {"127.0.0.1", NoChannel, 10},
          {"127.0.0.2", NoChannel, 5},
          {"127.0.0.2", NoChannel, 1}},
         3},
        {"an IPv4 peer mapped into IPv6 is its IPv4 host",
         {{"::ffff:127.0.0.2", NoChannel, 5},
          {"127.0.0.2", NoChannel, 10},
          {"127.0.0.1", NoHello, 100}},
         1},
        {"one IPv6 /64 is one host",
         {{"127.0.0.1", NoHello, 100}, {"fd00::1", NoChannel, 5}, {"fd00::2", NoChannel, 10}},
         2},
        {"two /64s of one /48 are two hosts",
         {{"fd00:0:0:1::1", NoChannel, 5},
          {"fd00:0:0:2::1", NoChannel, 10},
          {"127.0.0.1", NoHello, 100}},
         2},
        {"a closing connection gives way first, though in session and its host holds least",
         {{"127.0.0.1", NoHello, 100},
          {"127.0.0.1", NoHello, 100},
          {"127.0.0.2", InSession, 1, true}},
         2},
        {"every channel in session: refused",
         {{"127.0.0.1", InSession, 100}, {"127.0.0.2", InSession, 100}},
         std::nullopt},
    };
    const auto now = ConnectionSlots::Clock::now();
    for (const auto& c : cases) {
        std::set<std::uint32_t> in_session;
        ConnectionSlots slots(c.occupants.size(),
                              [&](std::uint32_t channel) { return in_session.contains(channel); });
        std::vector<std::size_t> closed;
        for (std::size_t i = 0; i < c.occupants.size(); ++i) {
            const auto& occupant = c.occupants[i];
            const auto since = now - std::chrono::milliseconds(occupant.waited_ms);
            // In the listed order; a connection still without a Hello waits since it came.
            auto slot = slots.take(
                boost::asio::ip::make_address(occupant.host), [&closed, i] { closed.push_back(i); },
                since);
            ASSERT_TRUE(slot) << c.what;
            const auto channel = static_cast<std::uint32_t>(i + 1);
            if (occupant.stage >= NoChannel) {
                slots.advance(*slot, Handshake::NoChannel, 0, since);
            }
            if (occupant.stage >= NoSession) {
                slots.advance(*slot, Handshake::NoSession, channel, since);
            }
            // Asked when the table chooses, not told when the session came.
            if (occupant.stage == InSession) {
                in_session.insert(channel);
            }
            if (occupant.closing) {
                slots.closing(*slot);
            }
        }
        auto newcomer = slots.take(
            boost::asio::ip::make_address("127.0.0.9"), [] {}, now);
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
