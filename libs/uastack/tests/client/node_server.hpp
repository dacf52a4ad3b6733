/*
 * Launches a node server script as a child process and learns its listening port by reading the
 * child's standard output until a line "READY <port>" appears. The parent keeps the read end of
 * the child's stdout and the write end of its stdin. The destructor and stop() end the child with
 * SIGTERM first and SIGKILL after a grace period. pause() and resume() freeze and thaw the child
 * with SIGSTOP and SIGCONT, and kill_now() ends it at once with SIGKILL. One object holds at most
 * one child, tracked through pid_, which is -1 when there is none.
 */
#pragma once

// Starts the node-opcua test server (tests/interop/client/server.js) as a child process and
// stops it again. Used by the interoperability tests and the benchmark.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace uastack_test {

class NodeServer {
  public:
    NodeServer() = default;
    // Copying is deleted because the object owns a child process and two descriptors, and two
    // copies would both try to stop and close them.
    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;
    ~NodeServer() { stop(); }

    // Starts `node <script> 0` in `dir` and waits for its "READY <port>" line. Returns an error
    // text, empty on success.
    std::string start(const std::string& dir, const std::string& script,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
        // out_pipe carries the child's stdout to the parent, and in_pipe carries the parent's
        // writes to the child's stdin.
        int out_pipe[2];
        int in_pipe[2];
        if (pipe(out_pipe) != 0 || pipe(in_pipe) != 0) {
            return "pipe failed";
        }
        pid_ = fork();
        if (pid_ < 0) {
            return "fork failed";
        }
        if (pid_ == 0) {
            dup2(in_pipe[0], 0);
            dup2(out_pipe[1], 1);
            // The child's stderr is discarded unless UASTACK_TEST_SERVER_LOG is set in the
            // environment.
            if (std::getenv("UASTACK_TEST_SERVER_LOG") == nullptr) {
                int null_fd = open("/dev/null", O_WRONLY);
                dup2(null_fd, 2);
            }
            // The child closes the pipe ends it does not use.
            close(out_pipe[0]);
            close(in_pipe[1]);
            if (chdir(dir.c_str()) != 0) {
                // _exit(127) avoids running the parent's atexit handlers and destructors in the
                // child. The parent then sees end of file and reports that the server ended early.
                _exit(127);
            }
            // execlp searches PATH for node. The argument "0" is passed to the script after its
            // name.
            execlp("node", "node", script.c_str(), "0", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent closes its copies of the child's ends, so a read returns end of file once the
        // child exits.
        close(out_pipe[1]);
        close(in_pipe[0]);
        out_fd_ = out_pipe[0];
        in_fd_ = in_pipe[1];

        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // poll waits at most 200 ms at a time, so the deadline is checked even while the child
        // prints nothing.
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{out_fd_, POLLIN, 0};
            if (poll(&pfd, 1, 200) <= 0) {
                continue;
            }
            char c;
            // Bytes are read one at a time until a newline. A return of 0 (end of file) or -1
            // means the child is gone before reporting ready.
            if (read(out_fd_, &c, 1) != 1) {
                return "the node server ended before it was ready (is node installed and "
                       "tests/interop/node_modules present?)";
            }
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            // rfind with position 0 is a prefix test. For example, "READY 4840" gives substr(6) =
            // "4840", and port_ becomes 4840.
            if (line.rfind("READY ", 0) == 0) {
                port_ = static_cast<uint16_t>(std::stoi(line.substr(6)));
                return {};
            }
            // Any other output line is discarded.
            line.clear();
        }
        return "the node server did not report READY in time";
    }

    uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/test") const {
        return "opc.tcp://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Freezes and thaws the server: its connections stay open but nothing is answered.
    void pause() {
        if (pid_ > 0) {
            ::kill(pid_, SIGSTOP);
        }
    }
    void resume() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
        }
    }

    // Ends the server at once, as a crash would.
    void kill_now() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // SIGCONT comes first so that a paused child can act on SIGTERM. The loop then polls 50 times
    // 100 ms, up to 5 s, for it to exit.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 50; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                usleep(100 * 1000);
            }
            // kill_now does nothing when the wait above succeeded, because pid_ is already -1.
            kill_now();
        }
        // Both descriptors are closed and reset to -1, so a second stop() or the destructor skips
        // them.
        for (int* fd : {&out_fd_, &in_fd_}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    // port_ stays 0 until a READY line has been parsed.
    uint16_t port_ = 0;
};

}  // namespace uastack_test
