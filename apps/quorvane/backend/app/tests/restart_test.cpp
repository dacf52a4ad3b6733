// A restart hands the new image none of the old process's descriptors: the built-in server's
// port is free for it at once.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "qv_test/sockets.hpp"

namespace {

TEST(Restart, TheNewImageInheritsNoDescriptorAndTakesTheServersPortAtOnce) {
    const auto port = qv_test::unused_port();
    ASSERT_NE(port, 0);
    const std::string command =
        std::string("timeout -k 5 60 '") + QV_RESTART_PROBE + "' serve " + std::to_string(port);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    while (const size_t n = fread(buffer, 1, sizeof(buffer), pipe)) {
        out.append(buffer, n);
    }
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << ": " << out;

    const auto report = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << out;
    EXPECT_EQ(report["inherited"], nlohmann::json::array())
        << "descriptors handed over by the restart";
    EXPECT_EQ(report["started"], true) << report["answer"];
}

}  // namespace
