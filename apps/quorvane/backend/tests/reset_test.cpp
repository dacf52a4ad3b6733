// The back end's return to its start state, which the shell asks for before it loads a page
// afresh: whatever ran is stopped through its own command's path before `done` is called.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "call.hpp"
#include "fixtures.hpp"
#include "quorvane/app_state.hpp"
#include "quorvane/reset.hpp"
#include "qv_test/sockets.hpp"
#include "qv_test/wait.hpp"

namespace {

using nlohmann::json;
using quorvane::AppState;
using quorvane::test::call;
using quorvane::test::client_config;
using quorvane::test::reactor_profile;

// Runs the reset and waits for its `done`, which must come exactly once.
void reset_and_wait(const std::shared_ptr<AppState>& state) {
    auto finished = std::make_shared<std::promise<void>>();
    auto future = finished->get_future();
    quorvane::reset_then(state, [finished] { finished->set_value(); });
    qv_test::wait_ready(future, "the reset's done", std::chrono::seconds(30));
}

TEST(Reset, StopsSimulationServerAndClientBeforeDone) {
    auto state = AppState::create();
    // A port no socket bound to port 0 can be given once it is free: the test binds it again.
    const std::uint16_t port = qv_test::unused_port();
    ASSERT_NE(port, 0);
    const auto started = call(state, "server_start", {{"port", port}});
    ASSERT_TRUE(started.ok) << started.error();
    const std::string url = started.value.get<std::string>();
    ASSERT_TRUE(call(state, "sim_start", {{"profile", reactor_profile()}, {"intervalMs", 50}}).ok);
    ASSERT_TRUE(call(state, "connect", {{"config", client_config(url)}}).ok);
    ASSERT_TRUE(qv_test::eventually([&] { return !call(state, "sim_read_values").value.empty(); },
                                    std::chrono::seconds(10), std::chrono::milliseconds(20)));

    reset_and_wait(state);

    EXPECT_FALSE(state->sim_running->is_set());
    EXPECT_FALSE(state->store.is_server_running());
    EXPECT_EQ(call(state, "sim_read_values").value, json::array());
    EXPECT_EQ(call(state, "browse_nodes").error(), "Not connected");
    EXPECT_EQ(call(state, "server_stop").error(), "Server not running");
    // The listener is gone: a new server takes the same port.
    const auto again = call(state, "server_start", {{"port", port}});
    EXPECT_TRUE(again.ok) << again.error();
    EXPECT_TRUE(call(state, "server_stop").ok);
}

TEST(Reset, WithNothingRunningLeavesTheStartStateAndStillFinishes) {
    auto state = AppState::create();
    reset_and_wait(state);
    EXPECT_FALSE(state->sim_running->is_set());
    EXPECT_FALSE(state->store.is_server_running());
    EXPECT_EQ(call(state, "browse_nodes").error(), "Not connected");
    EXPECT_EQ(call(state, "sim_read_values").value, json::array());
}

}  // namespace
