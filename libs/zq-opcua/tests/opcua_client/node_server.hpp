#pragma once

// Runs the node-opcua test server (tests/interop/connector/test_server.js) as a child process
// and talks to it over its standard input and output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zq_test {

class NodeServer {
  public:
    // Starts the server in `mode` ("full", "empty" or "users-only") on a free port and waits for
    // it to listen. `port()` is 0 when it did not start (node or node_modules missing).
    explicit NodeServer(const std::string& mode) {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string script = QV_INTEROP_DIR "/connector/test_server.js";
        std::vector<std::string> args = {"node", script, "0", mode};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = to_child[1];
        output_ = from_child[0];
        if (spawned != 0) {
            pid_ = -1;
            return;
        }
        if (auto ready = line_starting("READY ", std::chrono::seconds(30))) {
            port_ = static_cast<uint16_t>(std::stoi(*ready));
        }
    }

    ~NodeServer() {
        kill();
        if (input_ >= 0) {
            ::close(input_);
        }
        if (output_ >= 0) {
            ::close(output_);
        }
    }

    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;

    uint16_t port() const { return port_; }
    std::string url() const { return "opc.tcp://localhost:" + std::to_string(port_); }

    // The number of sessions the server has open, or -1 when it does not answer.
    int session_count() {
        send("sessions\n");
        auto count = line_starting("SESSIONS ", std::chrono::seconds(10));
        return count ? std::stoi(*count) : -1;
    }

    // Ends the server at once, as a crash would: its connections drop without a goodbye.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    void send(const std::string& text) {
        if (input_ >= 0) {
            [[maybe_unused]] auto written = ::write(input_, text.data(), text.size());
        }
    }

    // The rest of the next output line that starts with `prefix`; other lines (the library's
    // own notices) are skipped.
    std::optional<std::string> line_starting(const std::string& prefix,
                                             std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (line.rfind(prefix, 0) == 0) {
                    return line.substr(prefix.size());
                }
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd fd{output_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[512];
            auto got = ::read(output_, chunk, sizeof chunk);
            if (got <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    uint16_t port_ = 0;
    std::string buffer_;
};

}  // namespace zq_test
