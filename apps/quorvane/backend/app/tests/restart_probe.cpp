// A stand-in for the application across a restart. `restart_probe serve PORT` starts the
// built-in server on PORT, opens a pipe too, and restarts the way the shell does while another
// thread opens and closes pipes;
// `restart_probe check PORT` (the restarted image) starts the server on PORT again at once and
// prints, as one JSON line, the answer and the descriptors above standard error it inherited.

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "quorvane/app_state.hpp"
#include "quorvane/command_router.hpp"
#include "qv_test/wait.hpp"
#include "webshell/process.hpp"

namespace {

struct Answer {
    bool ok = false;
    nlohmann::json value;
};

Answer server_start(const std::shared_ptr<quorvane::AppState>& state, int port) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    quorvane::Invoke invoke{
        "server_start", {{"port", port}}, quorvane::Responder([promise](quorvane::Answer answer) {
            promise->set_value(answer.ok() ? Answer{true, nlohmann::json(*answer)}
                                           : Answer{false, answer.error()});
        })};
    if (!quorvane::command_router(state, invoke)) {
        return Answer{false, "declined"};
    }
    qv_test::wait_ready(future, "server_start", std::chrono::seconds(30));
    return future.get();
}

nlohmann::json inherited_descriptors() {
    nlohmann::json found = nlohmann::json::array();
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) {
        return found;
    }
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::atoi(name.c_str()) <= 2 ||
            std::atoi(name.c_str()) == own) {
            continue;
        }
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + name;
        const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        found.push_back(name + " -> " + std::string(target, length > 0 ? length : 0));
    }
    closedir(folder);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: restart_probe serve|check PORT" << std::endl;
        return 2;
    }
    const std::string_view mode = argv[1];
    const int port = std::atoi(argv[2]);
    if (mode == "check") {
        // Looked at first: the new image's own server opens descriptors of its own.
        const nlohmann::json inherited = inherited_descriptors();
        const Answer started = server_start(quorvane::AppState::create(), port);
        std::cout << nlohmann::json{{"inherited", inherited},
                                    {"started", started.ok},
                                    {"answer", started.value}}
                  << std::endl;
        std::_Exit(0);
    }
    const Answer started = server_start(quorvane::AppState::create(), port);
    if (!started.ok) {
        std::cerr << "the first server did not start: " << started.value << std::endl;
        return 1;
    }
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        return 1;
    }
    // Another thread keeps opening descriptors without close-on-exec while the restart runs, as
    // the sanitizers' memory probes do: none of them may reach the new image either.
    std::thread([] {
        for (;;) {
            int ends[2];
            if (pipe(ends) == 0) {
                close(ends[0]);
                close(ends[1]);
            }
        }
    }).detach();
    char* next[] = {argv[0], const_cast<char*>("check"), argv[2], nullptr};
    auto failed = webshell::exec_fresh("/proc/self/exe", next);
    std::cerr << failed.error() << std::endl;
    return 1;
}
