// The desktop program's exit without its window: `exit_probe PORT` starts the built-in server on
// PORT through the command router, prints "serving" and, once its standard input ends, leaves the
// way the program leaves after its event loop: shut_down, then out of main, where the static
// objects are destroyed. `exit_probe PORT --stop-only` leaves as a test program does that never
// joins the pool: the server stopped by its command, then out of main while a peer's request may
// still be served.

#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "quorvane/app_state.hpp"
#include "quorvane/command_router.hpp"
#include "quorvane/shut_down.hpp"
#include "qv_test/wait.hpp"

namespace {

// Runs one command through the router and waits for its answer; false when it failed.
bool run_command(const std::shared_ptr<quorvane::AppState>& state, const std::string& name,
                 nlohmann::json args) {
    auto promise = std::make_shared<std::promise<bool>>();
    auto answered = promise->get_future();
    quorvane::Invoke invoke{name, std::move(args),
                            quorvane::Responder([promise, name](quorvane::Answer answer) {
                                if (!answer.ok()) {
                                    std::cerr << name << ": " << answer.error() << std::endl;
                                }
                                promise->set_value(answer.ok());
                            })};
    if (!quorvane::command_router(state, invoke)) {
        return false;
    }
    qv_test::wait_ready(answered, name.c_str(), std::chrono::seconds(30));
    return answered.get();
}

}  // namespace

int main(int argc, char** argv) {
    const bool stop_only = argc == 3 && std::string(argv[2]) == "--stop-only";
    if (argc != 2 && !stop_only) {
        std::cerr << "usage: exit_probe PORT [--stop-only]" << std::endl;
        return 2;
    }
    auto state = quorvane::AppState::create();
    if (!run_command(state, "server_start", {{"port", std::atoi(argv[1])}})) {
        return 3;
    }
    std::cout << "serving" << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    if (stop_only) {
        return run_command(state, "server_stop", nlohmann::json::object()) ? 0 : 4;
    }
    quorvane::shut_down(state);
    return 0;
}
