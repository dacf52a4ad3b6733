// Starts the real desktop program under a virtual X display of its own (Xvfb). The program loads
// its page from the embedded assets, sends commands through the page's message channel and prints
// the answers; the test checks them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "qv_test/sockets.hpp"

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

// A virtual X display of the test's own. Xvfb picks a free display number itself and tells it on
// a pipe (-displayfd): `xvfb-run -a` guesses a number that looks free, and two runs side by side
// may guess the same one, so that one of them fails to start.
class PrivateDisplay {
  public:
    PrivateDisplay() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* arguments[] = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                                   "1280x1024x24", "-nolisten",  "tcp", nullptr};
        const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr,
                                         const_cast<char* const*>(arguments), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        if (spawned != 0) {
            pid_ = -1;
            ::close(ends[0]);
            return;
        }
        // The number and a newline, once the server listens; nothing when it ended.
        std::string number;
        for (char c = 0; qv_test::readable_within(ends[0], kStartLimit) &&
                         ::read(ends[0], &c, 1) == 1 && c != '\n';) {
            number += c;
        }
        ::close(ends[0]);
        if (!number.empty()) {
            name_ = ":" + number;
        }
    }
    ~PrivateDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // ":N", or empty when Xvfb did not start.
    const std::string& name() const { return name_; }

  private:
    static constexpr std::chrono::seconds kStartLimit{60};
    pid_t pid_ = -1;
    std::string name_;
};

// One run of the program under a private virtual display with its own HOME.
struct AppRun {
    int status = -1;
    std::string out;
    std::string err;
    nlohmann::json probe;  // the last line on standard output, parsed
};

AppRun run_app(const std::string& arguments, int timeout_seconds) {
    const auto scratch =
        std::filesystem::temp_directory_path() / ("quorvane-smoke-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    const auto out_path = scratch / "stdout";
    const auto err_path = scratch / "stderr";
    AppRun run;
    const PrivateDisplay display;
    if (display.name().empty()) {
        run.err = "Xvfb did not start";
        return run;
    }
    // GTK keeps caches alive until exit, which the leak checker would report as leaks.
    const std::string command =
        "ASAN_OPTIONS=detect_leaks=0 HOME=" + scratch.string() +
        " XDG_RUNTIME_DIR=" + scratch.string() + " DISPLAY=" + display.name() +
        " GDK_BACKEND=x11 timeout -k 5 " + std::to_string(timeout_seconds) + " '" + QV_APP_EXE +
        "' " + arguments + " > '" + out_path.string() + "' 2> '" + err_path.string() + "'";
    run.status = std::system(command.c_str());
    run.out = read_all(out_path);
    run.err = read_all(err_path);
    std::filesystem::remove_all(scratch);

    std::string line;
    std::stringstream lines(run.out);
    for (std::string next; std::getline(lines, next);) {
        if (!next.empty()) {
            line = next;
        }
    }
    run.probe = nlohmann::json::parse(line, nullptr, false);
    return run;
}

// Asserts that the run ended by itself with status 0 and printed a probe answer.
void expect_clean_exit(const AppRun& run, int timeout_seconds) {
    ASSERT_TRUE(WIFEXITED(run.status)) << "the program did not exit normally\nstderr:\n" << run.err;
    ASSERT_NE(WEXITSTATUS(run.status), 124)
        << "the program did not finish within " << timeout_seconds << " s\nstderr:\n"
        << run.err;
    ASSERT_EQ(WEXITSTATUS(run.status), 0) << "stdout:\n" << run.out << "\nstderr:\n" << run.err;
    ASSERT_TRUE(run.probe.is_object()) << "no probe answer on stdout:\n"
                                       << run.out << "\nstderr:\n"
                                       << run.err;
}

void require_display_tools() {
    ASSERT_TRUE(on_path("Xvfb"))
        << "Xvfb is not installed (Debian package xvfb); the desktop smoke test needs it";
    ASSERT_TRUE(std::filesystem::exists(QV_APP_EXE)) << QV_APP_EXE;
}

TEST(DesktopSmoke, PageLoadsFromEmbeddedAssetsAndCommandsRoundTrip) {
    require_display_tools();
    const AppRun run = run_app("--self-test", 120);
    ASSERT_NO_FATAL_FAILURE(expect_clean_exit(run, 120));
    const auto& probe = run.probe;

    EXPECT_EQ(probe["title"], "Quorvane");
    EXPECT_EQ(probe["sim_read_values"],
              (nlohmann::json{{"ok", true}, {"value", nlohmann::json::array()}}))
        << "a fresh application has no simulated values";
    EXPECT_EQ(probe["object_message"], probe["sim_read_values"])
        << "a message given as an object is taken as its JSON text is";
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

// Thousands of calls in flight at once, answered from the command threads: every answer is
// handed back to the page on the main thread, and nothing of the web view is touched or
// released anywhere else.
TEST(DesktopSmoke, ThousandsOfCallsInFlightAreAllAnsweredWithoutACrash) {
    require_display_tools();
    const int port = qv_test::unused_port();
    ASSERT_NE(port, 0);
    const auto script_path = std::filesystem::temp_directory_path() /
                             ("quorvane-stress-" + std::to_string(getpid()) + ".js");
    {
        std::ofstream script(script_path);
        script << "const port = " << port << ";\n"
               << R"js(
const post = (cmd, args) => window.webkit.messageHandlers.quorvane.postMessage({cmd, args});
const answer = async (cmd, args) => JSON.parse(await post(cmd, args));
const started = await answer('server_start', {port});
const rounds = [];
for (let round = 0; round < 3; ++round) {
  const calls = [];
  for (let i = 0; i < 3000; ++i) {
    calls.push(answer(i % 2 === 0 ? 'server_read_nodes' : 'sim_read_values', {}));
  }
  const answers = await Promise.all(calls);
  rounds.push({
    answered: answers.length,
    ok: answers.filter((a) => a.ok === true).length,
    nodeLists: answers.filter((a) => Array.isArray(a.value) && a.value.length === 16).length,
  });
}
const stopped = await answer('server_stop', {});
return JSON.stringify({started: started.ok, stopped: stopped.ok, rounds});
)js";
    }
    // Above the program's own limit for a script (540 s), which reports a hang itself.
    const AppRun run = run_app("--self-test '" + script_path.string() + "'", 600);
    std::filesystem::remove(script_path);
    ASSERT_NO_FATAL_FAILURE(expect_clean_exit(run, 600));

    EXPECT_EQ(run.probe["started"], true) << run.err;
    EXPECT_EQ(run.probe["stopped"], true);
    ASSERT_EQ(run.probe["rounds"].size(), 3u) << run.probe.dump();
    for (const auto& round : run.probe["rounds"]) {
        EXPECT_EQ(round["answered"], 3000);
        EXPECT_EQ(round["ok"], 3000) << round.dump();
        EXPECT_EQ(round["nodeLists"], 1500) << "every server_read_nodes answers the 16 variables";
    }
}

}  // namespace
