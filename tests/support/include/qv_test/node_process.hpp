#pragma once

// The node-opcua peers of the tests (scripts under tests/interop) as child processes. A script
// runs as `node <script> <arguments...>` in the tests/interop folder, with its standard input and
// output connected to the test; its standard error is dropped unless QV_TEST_NODE_LOG is set, or
// joins its standard output when the test asks for that.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "qv_test/wait.hpp"

namespace qv_test {

// The absolute path of `relative` (e.g. "connector/test_server.js") inside tests/interop.
std::string interop_path(std::string_view relative);

// Where a script's standard error goes.
enum class ErrorOutput {
    dropped,      // nowhere (shown on the test's own standard error when QV_TEST_NODE_LOG is set)
    into_output,  // into its standard output, for a test that checks everything it wrote
};

// A running script, from construction until destruction (which stops it).
class NodeProcess {
  public:
    NodeProcess(std::string_view script, const std::vector<std::string>& arguments,
                ErrorOutput errors = ErrorOutput::dropped);
    ~NodeProcess();
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    // Why the script could not be started; empty when it runs.
    const std::string& error() const { return error_; }

    // The rest of the next output line that starts with `prefix`; other lines (node-opcua's own
    // notices among them) are skipped. Nothing when the output ends or `limit` passes first.
    std::optional<std::string> line_starting(std::string_view prefix,
                                             std::chrono::milliseconds limit);

    // Everything the script writes until it closes its output, for at most `limit`; a script
    // still writing after it is a hang.
    std::string read_to_end(std::chrono::milliseconds limit = default_limit,
                            std::source_location where = std::source_location::current());

    void send(std::string_view text);
    void close_input();

    // Freezes and thaws the process: its connections stay open but nothing is answered.
    void pause();
    void resume();

    // Ends the process at once, as a crash would: its connections drop without a goodbye.
    void kill();

    // Waits up to `limit` for the process to end by itself. Yields its exit code, or nothing when
    // it is still running, was ended by a signal or had already been reaped.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool running() const { return pid_ > 0; }
    // Its process id while it runs (to read what it uses), else -1.
    pid_t pid() const { return pid_; }

    // Closes its input, asks it to end and waits up to `grace` before killing it. Yields its exit
    // code, or nothing when it had to be killed or had already gone.
    std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::string error_;
};

// A script that serves until it is stopped and announces its port with a line "READY <port>".
class NodeServer {
  public:
    // Starts `script` with `arguments` (conventionally the port, "0" for a free one, first) and
    // waits up to `limit` for its READY line.
    NodeServer(std::string_view script, const std::vector<std::string>& arguments,
               std::chrono::milliseconds limit = default_limit);

    // Why the server is not running; empty when it is.
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_; }
    // "opc.tcp://<host>:<port><path>".
    std::string url(std::string_view path = "", std::string_view host = "127.0.0.1") const;

    NodeProcess& process() { return process_; }

  private:
    NodeProcess process_;
    std::string error_;
    std::uint16_t port_ = 0;
};

// What a script that runs to its end left behind.
struct NodeRun {
    int exit_code = -1;  // -1 when it could not be started or was ended by a signal
    std::string output;  // its standard output
    std::string error;   // why it could not be started, else empty

    bool ok() const { return error.empty() && exit_code == 0; }
    // The rest of the first output line that starts with `prefix`.
    std::optional<std::string> line_starting(std::string_view prefix) const;
};

// Runs `script` to its end, for at most `limit`; a script still running after it is a hang.
NodeRun run_node(std::string_view script, const std::vector<std::string>& arguments,
                 std::chrono::milliseconds limit = default_limit,
                 std::source_location where = std::source_location::current());
NodeRun run_node(std::string_view script, const std::vector<std::string>& arguments,
                 ErrorOutput errors, std::chrono::milliseconds limit = default_limit,
                 std::source_location where = std::source_location::current());

}  // namespace qv_test
