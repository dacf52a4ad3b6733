// Which connection gives its slot up when a newcomer finds every slot taken.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection_slots.hpp"

namespace uastack::server {
namespace {

using detail::ConnectionSlots;
using detail::Handshake;

TEST(ConnectionSlots, TheLeastAdvancedHandshakeMakesRoomOldestFirst) {
    ConnectionSlots slots(4);
    std::vector<std::string> closed;
    auto take = [&](const std::string& name) {
        return slots.take([&closed, name] { closed.push_back(name); });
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
        auto slot = slots.take([&] { ++closed; });
        if (slot) {
            slots.advance(*slot, Handshake::Done);
        }
        return slot;
    };
    auto first = take_done();
    auto second = slots.take([&] { ++closed; });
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

}  // namespace
}  // namespace uastack::server
