// Drives the real command router on a real AppState, one call per input line:
//   {"id": 1, "cmd": "server_start", "args": {"port": 4840}}
// and writes one line per answer, in the order the answers come:
//   {"id": 1, "ok": true, "value": "opc.tcp://localhost:4840"}
//   {"id": 1, "ok": false, "error": "Server already running"}
// At the end of input it waits for every outstanding answer and exits 0. Standard error carries
// the back end's own diagnostic lines.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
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

}  // namespace

int main() {
    auto state = quorvane::AppState::create();
    auto output = std::make_shared<Output>();
    auto outstanding = std::make_shared<Outstanding>();

    std::string line;
    while (std::getline(std::cin, line)) {
        if (is_blank(line)) {
            continue;
        }
        json request = json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (request.is_discarded()) {
            output->fail("null", "request line is not JSON: " + line);
            continue;
        }
        const json id = request.is_object() && request.contains("id") ? request["id"] : json();
        const std::string id_text = quorvane::compact_json(nlohmann::ordered_json(id));
        if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
            output->fail(id_text, "request needs \"cmd\" with the command name as text");
            continue;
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
    outstanding->wait_idle();
    std::fflush(stdout);
    std::fflush(stderr);
    // Background tasks (a running server, a simulation) are left to end with the process.
    std::_Exit(0);
}
