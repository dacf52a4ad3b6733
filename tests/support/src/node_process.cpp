/*
 * Starts Node.js scripts from the interop folder as child processes, with pipes to their standard
 * input and from their standard output, and reads that output under deadlines. NodeProcess owns
 * the child and both pipe ends; fill appends chunks to buffer_, which line_starting and
 * read_to_end both consume, so a line one of them takes is gone for the other. NodeServer waits
 * for a "READY <port>" line, while run_node closes input, reads to end of output and then collects
 * the exit code, aborting with a hang report if the child outlives the limit. stop ends and reaps
 * any child still running, and the destructor calls it.
 */
#include "qv_test/node_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// Passed to posix_spawnp, so the script inherits the test's environment.
extern char** environ;

namespace qv_test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because a negative time-out makes poll wait without end; a passed deadline thus
// polls once and returns at once.
int milliseconds_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Setting -1 makes a second call do nothing, and -1 is what fill, send and the loops test for a
// closed end.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

// With an empty `relative` this gives the folder followed by "/", which the constructor uses as
// the child's working directory.
std::string interop_path(std::string_view relative) {
    return std::string(QV_INTEROP_DIR) + "/" + std::string(relative);
}

NodeProcess::NodeProcess(std::string_view script, const std::vector<std::string>& arguments,
                         ErrorOutput errors) {
    int to_child[2];
    int from_child[2];
    // O_CLOEXEC keeps the parent's pipe ends out of any other program started; the dup2 actions
    // below give the child descriptors 0 and 1 without that flag.
    if (::pipe2(to_child, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // The first pipe's two ends are closed here so a failed start leaks no descriptors.
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        ::close(to_child[0]);
        ::close(to_child[1]);
        return;
    }
    // A test that writes to a script that has ended gets an error, not SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // into_output shares the stdout pipe; otherwise errors go to /dev/null, unless
    // QV_TEST_NODE_LOG is set, in which case the child keeps the test's own standard error.
    if (errors == ErrorOutput::into_output) {
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 2);
    } else if (std::getenv("QV_TEST_NODE_LOG") == nullptr) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    const std::string folder = interop_path("");
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    // argv points into `words`, so `words` must stay alive until posix_spawnp has returned.
    std::vector<std::string> words = {"node", interop_path(script)};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // posix_spawnp looks "node" up on PATH and returns an error number instead of setting errno,
    // hence strerror(spawned) below.
    const int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    // The child's pipe ends are closed next; if the parent kept from_child[1], reads on output_
    // would never see end of file once the child ends.
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    // The pipe ends stay stored even on failure, and the destructor closes them; pid_ = -1 turns
    // pause, kill, wait_exit and stop into no-ops.
    if (spawned != 0) {
        pid_ = -1;
        error_ = "cannot start node: " + std::string(std::strerror(spawned)) +
                 " (is Node.js installed?)";
    }
}

NodeProcess::~NodeProcess() {
    stop();
    close_fd(output_);
}

// true means progress or a poll interrupted by a signal, to be retried; false means a time-out, a
// poll error, or end of output, where output_ is closed so callers can tell the cases apart by
// output_ < 0.
bool NodeProcess::fill(Clock::time_point deadline) {
    if (output_ < 0) {
        return false;
    }
    pollfd ready{output_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, milliseconds_until(deadline));
    if (polled < 0 && errno == EINTR) {
        return true;
    }
    if (polled <= 0) {
        return false;
    }
    char chunk[4096];
    const auto got = ::read(output_, chunk, sizeof chunk);
    if (got <= 0) {
        close_fd(output_);
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

// Every complete line not starting with `prefix` is dropped, while a partial last line waits in
// buffer_ for its newline; "READY 4840" with prefix "READY " yields "4840".
std::optional<std::string> NodeProcess::line_starting(std::string_view prefix,
                                                      std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (line.starts_with(prefix)) {
                return line.substr(prefix.size());
            }
        }
        // The milliseconds left are rounded down, so with 0.7 ms left poll waits 0 ms and fill
        // returns false early; the loop then tries again instead of giving up before the deadline.
        if (!fill(deadline) && (output_ < 0 || Clock::now() >= deadline)) {
            return std::nullopt;
        }
    }
}

std::string NodeProcess::read_to_end(std::chrono::milliseconds limit, std::source_location where) {
    const auto deadline = Clock::now() + limit;
    while (output_ >= 0) {
        // Same early-return case as in line_starting; only a passed deadline with output still
        // open counts as a hang.
        if (!fill(deadline) && output_ >= 0 && Clock::now() >= deadline) {
            kill();
            report_hang("node script output", limit, where);
        }
    }
    // Returns everything buffered, including lines line_starting passed over without consuming,
    // and leaves buffer_ empty.
    return std::exchange(buffer_, {});
}

// Writes until all text is gone; any failed write, such as EPIPE from a script that has ended,
// drops the rest silently.
void NodeProcess::send(std::string_view text) {
    while (input_ >= 0 && !text.empty()) {
        const auto written = ::write(input_, text.data(), text.size());
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void NodeProcess::close_input() {
    close_fd(input_);
}

void NodeProcess::pause() {
    if (pid_ > 0) {
        ::kill(pid_, SIGSTOP);
    }
}

void NodeProcess::resume() {
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
    }
}

// The blocking waitpid reaps the child, so no zombie stays, and pid_ = -1 makes later calls
// no-ops.
void NodeProcess::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// Polls every 10 ms with WNOHANG; yields the code only for a normal exit, and nullopt for a child
// ended by a signal, on time-out, or when there is no child.
std::optional<int> NodeProcess::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (WIFEXITED(status)) {
                return WEXITSTATUS(status);
            }
            return std::nullopt;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// SIGCONT first, so a child stopped by pause can act on SIGTERM; the kill afterwards is a no-op
// when wait_exit has already reaped it.
std::optional<int> NodeProcess::stop(std::chrono::milliseconds grace) {
    close_input();
    if (pid_ <= 0) {
        return std::nullopt;
    }
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    auto code = wait_exit(grace);
    kill();
    return code;
}

NodeServer::NodeServer(std::string_view script, const std::vector<std::string>& arguments,
                       std::chrono::milliseconds limit)
    : process_(script, arguments) {
    if (!process_.error().empty()) {
        error_ = process_.error();
        return;
    }
    auto ready = process_.line_starting("READY ", limit);
    if (!ready) {
        error_ = std::string(script) +
                 " did not report READY (are Node.js and tests/interop/node_modules installed? "
                 "QV_TEST_NODE_LOG=1 shows its errors)";
        process_.kill();
        return;
    }
    char* end = nullptr;
    // No digits leaves `end` at the start and is rejected, as are 0 and values above 65535: "READY
    // x" fails, "READY 4840" gives 4840.
    const unsigned long port = std::strtoul(ready->c_str(), &end, 10);
    if (end == ready->c_str() || port == 0 || port > 65535) {
        error_ = std::string(script) + " reported no port: READY " + *ready;
        process_.kill();
        return;
    }
    port_ = static_cast<std::uint16_t>(port);
}

std::string NodeServer::url(std::string_view path, std::string_view host) const {
    return "opc.tcp://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

// Scans without consuming, so repeated calls find the same line; a last line without a newline is
// checked as well.
std::optional<std::string> NodeRun::line_starting(std::string_view prefix) const {
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        std::string_view line(output.data() + start, end - start);
        if (line.starts_with(prefix)) {
            return std::string(line.substr(prefix.size()));
        }
        start = end + 1;
    }
    return std::nullopt;
}

NodeRun run_node(std::string_view script, const std::vector<std::string>& arguments,
                 std::chrono::milliseconds limit, std::source_location where) {
    return run_node(script, arguments, ErrorOutput::dropped, limit, where);
}

NodeRun run_node(std::string_view script, const std::vector<std::string>& arguments,
                 ErrorOutput errors, std::chrono::milliseconds limit, std::source_location where) {
    NodeRun run;
    NodeProcess process(script, arguments, errors);
    if (!process.error().empty()) {
        run.error = process.error();
        return run;
    }
    // A script reading standard input sees end of file at once instead of waiting for input.
    process.close_input();
    const auto deadline = Clock::now() + limit;
    run.output = process.read_to_end(limit, where);
    // The wait for the exit gets only what is left of `limit`, so reading and exiting together
    // stay within one limit.
    const auto left = std::chrono::milliseconds(milliseconds_until(deadline));
    if (auto code = process.wait_exit(left)) {
        run.exit_code = *code;
    } else if (process.running()) {
        process.kill();
        report_hang("node script", limit, where);
    }
    return run;
}

}  // namespace qv_test
