// node-opcua as an independent client of our server: discovery, browse, read, write.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv_test/node_process.hpp"
#include "qv_test/running_server.hpp"

namespace uastack::server {
namespace {

// Runs a script of tests/interop/server against the server's port, with its error output in
// its output: nothing it writes may show a password.
qv_test::NodeRun run_node(const std::string& script, std::vector<std::string> arguments) {
    return qv_test::run_node(script, arguments, qv_test::ErrorOutput::into_output);
}

TEST(NodeOpcuaInterop, AnonymousClientDiscoversBrowsesReadsAndWrites) {
    testing::RunningServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto run = run_node("server/client.js", {std::to_string(server.port())});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("ok disconnect"), std::string::npos) << run.output;
    // The written value is what the application sees through the address space.
    auto space = server.handle().address_space()->read();
    auto value = space->read_value(NodeId::string(server.ns(), "Setpoint"));
    ASSERT_TRUE(value.value);
    EXPECT_EQ(*value.value, Variant(42.25));
}

TEST(NodeOpcuaInterop, UserNameSessionAndRefusedPassword) {
    testing::RunningServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto good =
        run_node("server/client.js", {std::to_string(server.port()), "operator", "pa55word"});
    EXPECT_EQ(good.exit_code, 0) << good.output;
    EXPECT_NE(good.output.find("ok user-name session"), std::string::npos) << good.output;

    auto bad = run_node("server/client.js", {std::to_string(server.port()), "operator", "wrong"});
    EXPECT_EQ(bad.exit_code, 1) << bad.output;
    EXPECT_EQ(bad.output.find("ok user-name session"), std::string::npos) << bad.output;
    EXPECT_EQ(bad.output.find("wrong"), std::string::npos) << "the password was echoed";
}

TEST(NodeOpcuaInterop, SecureChannelRenewalKeepsTheSession) {
    testing::RunningServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto run = run_node("server/renew.js", {std::to_string(server.port())});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("ok renewed"), std::string::npos) << run.output;
}

// An answer passes the client's limits after its first chunks went out: the server ends it
// with the abort chunk, node-opcua fails that request, and the server serves on.
TEST(NodeOpcuaInterop, AbortedAnswerFailsTheRequestAndTheServerServesOn) {
    testing::RunningServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto run = run_node("server/aborted.js", {std::to_string(server.port())});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("ok too large a browse fails"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("ok new client served"), std::string::npos) << run.output;
}

TEST(NodeOpcuaInterop, ServerStopsAndClosesItsListener) {
    testing::RunningServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    EXPECT_TRUE(server.stop());
    EXPECT_TRUE(server.handle().is_cancelled());
    auto run = run_node("server/client.js", {std::to_string(server.port())});
    EXPECT_NE(run.exit_code, 0) << run.output;
}

}  // namespace
}  // namespace uastack::server
