// Starts the real desktop program under a virtual X display (xvfb-run). The program loads its
// page from the embedded assets, sends commands through the page's message channel and prints
// the answers; the test checks them.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DesktopSmoke, PageLoadsFromEmbeddedAssetsAndCommandsRoundTrip) {
    ASSERT_TRUE(on_path("xvfb-run"))
        << "xvfb-run is not installed (Debian package xvfb); the desktop smoke test needs it";
    ASSERT_TRUE(std::filesystem::exists(QV_APP_EXE)) << QV_APP_EXE;

    const auto scratch =
        std::filesystem::temp_directory_path() / ("quorvane-smoke-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    const auto out_path = scratch / "stdout";
    const auto err_path = scratch / "stderr";
    // GTK keeps caches alive until exit, which the leak checker would report as leaks.
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 HOME=" + scratch.string() +
                                " XDG_RUNTIME_DIR=" + scratch.string() +
                                " timeout -k 5 120 xvfb-run -a -s '-screen 0 1280x1024x24' '" +
                                QV_APP_EXE + "' --self-test > '" + out_path.string() + "' 2> '" +
                                err_path.string() + "'";
    const int status = std::system(command.c_str());
    const std::string out = read_all(out_path);
    const std::string err = read_all(err_path);
    std::filesystem::remove_all(scratch);

    ASSERT_TRUE(WIFEXITED(status)) << "the program did not exit normally\nstderr:\n" << err;
    ASSERT_NE(WEXITSTATUS(status), 124) << "the program did not finish within 120 s\nstderr:\n"
                                        << err;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "stdout:\n" << out << "\nstderr:\n" << err;

    // The probe's answer is the last line on standard output.
    std::string line;
    std::stringstream lines(out);
    for (std::string next; std::getline(lines, next);) {
        if (!next.empty()) {
            line = next;
        }
    }
    const auto probe = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(probe.is_object()) << "no probe answer on stdout:\n" << out << "\nstderr:\n" << err;

    EXPECT_EQ(probe["title"], "Quorvane");
    EXPECT_EQ(probe["sim_read_values"],
              (nlohmann::json{{"ok", true}, {"value", nlohmann::json::array()}}))
        << "a fresh application has no simulated values";
    EXPECT_EQ(probe["unknown_command"],
              (nlohmann::json{{"ok", false}, {"error", "Command no_such_command not found"}}));
    EXPECT_EQ(probe["refused"],
              (nlohmann::json{{"ok", false},
                              {"error", "plugin:window|close not allowed on window `main`"}}));
#if QV_EXPECT_BUILT_PAGE
    EXPECT_EQ(probe["scripts"], nlohmann::json::array({"./assets/index-4ffAC8Hw.js"}));
    EXPECT_EQ(probe["rendered"], true) << "the page's script ran and rendered the application";
#endif
}

}  // namespace
