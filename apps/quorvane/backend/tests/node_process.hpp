/*
 * Runs Node.js scripts from `QV_INTEROP_DIR/commands`. `run_node` runs one to its end through
 * `popen` and collects its standard output, and `peer_read_all` picks the JSON array line out of
 * that output. `PeerServer` forks `peer_server.js` with port 0, reads its output until a `READY
 * <port>` line, and keeps the child's stdin pipe open for as long as the object lives. Failures
 * are reported as gtest failures with empty results, never as exceptions.
 */
#pragma once

// Runs the node-opcua peers of the end-to-end tests (scripts in tests/interop/commands).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::test {

inline std::string interop_script(const std::string& name) {
    return std::string(QV_INTEROP_DIR) + "/commands/" + name;
}

// Runs a script to its end; yields its standard output, or nothing when it failed.
inline std::optional<std::string> run_node(const std::string& script,
                                           const std::vector<std::string>& args) {
    // The script path and each argument are wrapped in single quotes for the shell that `popen`
    // runs.
    std::string command = "node '" + interop_script(script) + "'";
    for (const auto& arg : args) {
        command += " '" + arg + "'";
    }
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string out;
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        out.append(buffer.data(), n);
    }
    const int status = ::pclose(pipe);
    // A nonzero `pclose` status covers both a nonzero exit and death by a signal; the collected
    // output is attached to the failure.
    if (status != 0) {
        ADD_FAILURE() << script << " failed (status " << status << "): " << out;
        return std::nullopt;
    }
    return out;
}

// The browse-and-read result of peer_client.js: [{nodeId, name, value}, ...].
inline nlohmann::json peer_read_all(const std::string& url) {
    auto out = run_node("peer_client.js", {url});
    if (!out) {
        // A null JSON value stands for failure, so comparing it against expected values fails the
        // caller's checks.
        return nlohmann::json();
    }
    // node-opcua may print its own notices; the result is the line that starts with '['.
    size_t start = 0;
    // The output is scanned line by line; a last line without a newline runs to the end of the
    // output, and the first line starting with `[` wins.
    while (start < out->size()) {
        size_t end = out->find('\n', start);
        if (end == std::string::npos) {
            end = out->size();
        }
        if ((*out)[start] == '[') {
            return nlohmann::json::parse(out->substr(start, end - start));
        }
        start = end + 1;
    }
    ADD_FAILURE() << "peer_client printed no result: " << *out;
    return nlohmann::json();
}

// peer_server.js, alive from construction to destruction (it ends when its input closes).
class PeerServer {
  public:
    PeerServer() {
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        const std::string script = interop_script("peer_server.js");
        pid_ = ::fork();
        // In the child, `to_child[0]` becomes stdin and `from_child[1]` becomes stdout. Port 0
        // asks the script for any free port, and `_exit(127)` ends the child if `node` cannot be
        // started.
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::close(to_child[1]);
            ::close(from_child[0]);
            ::execlp("node", "node", script.c_str(), "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        // The parent keeps only the write end of stdin, so the child sees end of input only when
        // the destructor closes it.
        stdin_ = to_child[1];
        FILE* out = ::fdopen(from_child[0], "r");
        std::array<char, 1024> line{};
        // If the script exits without printing `READY`, `fgets` reaches end of file and `port_`
        // stays 0, which tests check with `ASSERT_NE(port(), 0)`.
        while (std::fgets(line.data(), line.size(), out) != nullptr) {
            unsigned found = 0;
            if (std::sscanf(line.data(), "READY %u", &found) == 1) {
                port_ = static_cast<std::uint16_t>(found);
                break;
            }
        }
        stdout_ = out;
        if (port_ == 0) {
            ADD_FAILURE() << "peer_server.js did not start (is node with node-opcua installed?)";
        }
    }
    ~PeerServer() {
        if (stdin_ >= 0) {
            ::close(stdin_);
        }
        if (pid_ > 0) {
            int status = 0;
            // Fifty polls of 100 ms give the script about 5 s to exit after its stdin closes
            // before it is killed and reaped.
            for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                ::usleep(100 * 1000);
            }
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        // Closing the read end only after the child is reaped keeps its late output from hitting a
        // closed pipe while it shuts down.
        if (stdout_ != nullptr) {
            std::fclose(stdout_);
        }
    }
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "opc.tcp://localhost:" + std::to_string(port_); }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* stdout_ = nullptr;
    std::uint16_t port_ = 0;
};

}  // namespace quorvane::test
