/*
 * Checks runtime::Result and Status. half() returns an error for odd input and n / 2 otherwise, so
 * 8 gives 4 and 3 gives "odd". A move-only value can be taken out by moving the result.
 */
#include "runtime/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

runtime::Result<int> half(int n) {
    if (n % 2 != 0) {
        return runtime::Err("odd");
    }
    return n / 2;
}

TEST(Result, CarriesValueOrError) {
    auto good = half(8);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 4);
    auto bad = half(3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "odd");
}

TEST(Result, MovesOnlyValues) {
    runtime::Result<std::unique_ptr<int>> r(std::make_unique<int>(7));
    auto owned = std::move(r).value();
    EXPECT_EQ(*owned, 7);
    runtime::Status failed = runtime::Err(std::string("nope"));
    EXPECT_EQ(failed.error(), "nope");
    EXPECT_TRUE(runtime::Status{}.ok());
}

}  // namespace
