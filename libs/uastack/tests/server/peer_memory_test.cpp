// What the connections may hold for their peers together.

#include <gtest/gtest.h>

#include "peer_memory.hpp"

namespace uastack::server {
namespace {

using detail::kAlwaysGranted;
using detail::PeerMemory;
using detail::PeerMemoryShare;

constexpr std::size_t kMiB = 1024 * 1024;

TEST(PeerMemory, SharesGrowWithinTheBudgetAndGiveBackWhatTheyHeldWhenTheyEnd) {
    PeerMemory memory(4 * kMiB);
    {
        PeerMemoryShare first(memory);
        PeerMemoryShare second(memory);
        EXPECT_TRUE(first.resize(3 * kMiB));
        // Beyond the budget: refused, and the share keeps what it had.
        EXPECT_FALSE(second.resize(2 * kMiB));
        EXPECT_EQ(second.held(), 0u);
        EXPECT_EQ(memory.held(), 3 * kMiB);
        // What fits beside the other still does.
        EXPECT_TRUE(second.resize(kMiB));
        EXPECT_TRUE(first.resize(kMiB));
        EXPECT_TRUE(second.resize(3 * kMiB));
        EXPECT_EQ(memory.held(), 4 * kMiB);
        EXPECT_EQ(memory.peak(), 4 * kMiB);
    }
    EXPECT_EQ(memory.held(), 0u);
}

TEST(PeerMemory, AnOrdinaryShareIsGrantedEvenWithTheBudgetSpent) {
    PeerMemory memory(kMiB);
    PeerMemoryShare greedy(memory);
    ASSERT_TRUE(greedy.resize(kMiB));
    PeerMemoryShare ordinary(memory);
    EXPECT_TRUE(ordinary.resize(kAlwaysGranted));
    EXPECT_FALSE(ordinary.resize(kAlwaysGranted + 1));
    EXPECT_EQ(memory.held(), kMiB + kAlwaysGranted);
    // The granted part counts: freed by the greedy one, the budget is not there twice.
    ASSERT_TRUE(greedy.resize(0));
    EXPECT_TRUE(ordinary.resize(kMiB));
    EXPECT_FALSE(greedy.resize(kAlwaysGranted + 1));
}

}  // namespace
}  // namespace uastack::server
