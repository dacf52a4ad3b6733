// Drives the real command router on a real AppState, one call per input line:
//   {"id": 1, "cmd": "server_start", "args": {"port": 4840}}
// and writes one line per answer, in the order the answers come:
//   {"id": 1, "ok": true, "value": "opc.tcp://localhost:4840"}
//   {"id": 1, "ok": false, "error": "Server already running"}
// At the end of input it waits for every outstanding answer and exits 0. Standard error carries
// the back end's own diagnostic lines. Input is read on the thread the commands run on, so a call
// goes from its line to its answer without a hand-off between threads.

#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "quorvane/app_state.hpp"
#include "quorvane/command_router.hpp"

namespace {

using nlohmann::json;

class Output {
  public:
    // `id_text` and `json_text` are compact JSON.
    void answer(const std::string& id_text, bool ok, const std::string& json_text) {
        std::string line = "{\"id\":" + id_text +
                           (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") +
                           json_text + "}\n";
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

    void fail(const std::string& id_text, const std::string& error_text) {
        answer(id_text, false, quorvane::compact_json(nlohmann::ordered_json(error_text)));
    }

  private:
    std::mutex mutex_;
};

// Counts calls whose answer has not come yet.
class Outstanding {
  public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void done() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) {
            idle_.notify_all();
        }
    }
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return count_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int count_ = 0;
};

bool is_blank(const std::string& line) {
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

void take_line(const std::shared_ptr<quorvane::AppState>& state,
               const std::shared_ptr<Output>& output,
               const std::shared_ptr<Outstanding>& outstanding, const std::string& line) {
    if (is_blank(line)) {
        return;
    }
    json request = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (request.is_discarded()) {
        output->fail("null", "request line is not JSON: " + line);
        return;
    }
    const json id = request.is_object() && request.contains("id") ? request["id"] : json();
    const std::string id_text = quorvane::compact_json(nlohmann::ordered_json(id));
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
        output->fail(id_text, "request needs \"cmd\" with the command name as text");
        return;
    }
    const std::string command = request["cmd"].get<std::string>();
    json args = request.contains("args") ? request["args"] : json::object();

    outstanding->add();
    quorvane::Invoke invoke{
        command, std::move(args),
        quorvane::Responder([output, outstanding, id_text](quorvane::Answer answer) {
            output->answer(id_text, answer.ok(), quorvane::compact_json(answer));
            outstanding->done();
        })};
    if (!quorvane::command_router(state, invoke)) {
        // As the shell answers a name that matches no command.
        invoke.responder.reject(quorvane::command_not_found(command));
    }
}

// Reads standard input on the state's executor and hands each line over as it comes. A pipe or a
// terminal is awaited without blocking the thread; a regular file, which cannot be awaited, never
// blocks and is read directly, letting the commands run between reads.
runtime::Task<void> read_input(std::shared_ptr<quorvane::AppState> state,
                               std::shared_ptr<Output> output,
                               std::shared_ptr<Outstanding> outstanding) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor input(ex, ::dup(STDIN_FILENO));
    bool awaitable = true;
    std::string pending;
    char chunk[65536];
    for (;;) {
        if (awaitable) {
            auto [ec] = co_await input.async_wait(asio::posix::stream_descriptor::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
            awaitable = !ec;
        } else {
            co_await asio::post(ex, asio::use_awaitable);
        }
        const auto got = ::read(input.native_handle(), chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        pending.append(chunk, static_cast<std::size_t>(got));
        std::size_t begin = 0;
        for (auto end = pending.find('\n'); end != std::string::npos;
             end = pending.find('\n', begin)) {
            take_line(state, output, outstanding, pending.substr(begin, end - begin));
            begin = end + 1;
        }
        pending.erase(0, begin);
    }
    // A last line without its newline counts as well.
    take_line(state, output, outstanding, pending);
}

}  // namespace

int main() {
    auto state = quorvane::AppState::create();
    auto output = std::make_shared<Output>();
    auto outstanding = std::make_shared<Outstanding>();

    boost::asio::co_spawn(state->executor, read_input(state, output, outstanding),
                          boost::asio::use_future)
        .get();
    outstanding->wait_idle();
    std::fflush(stdout);
    std::fflush(stderr);
    // Background tasks (a running server, a simulation) are left to end with the process.
    std::_Exit(0);
}
