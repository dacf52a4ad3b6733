// Linked into a test program whose code runs on the shared pool: once the tests have run, the
// pool's threads finish what they are doing and are joined, before the static objects are
// destroyed, as the program's own exit does. A server may still be answering a peer that gave up.

#include <gtest/gtest.h>

#include "runtime/executor.hpp"

namespace {

class SharedPoolEnd : public ::testing::Environment {
  public:
    void TearDown() override { runtime::shared_pool().shutdown(); }
};

[[maybe_unused]] const ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new SharedPoolEnd);

}  // namespace
