// The desktop program's exit without its window: `exit_probe PORT` starts the built-in server on
// PORT through the command router, prints "serving" and, once its standard input ends, leaves the
// way the program leaves after its event loop: shut_down, then out of main, where the static
// objects are destroyed.

#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "quorvane/app_state.hpp"
#include "quorvane/command_router.hpp"
#include "quorvane/shut_down.hpp"
#include "qv_test/wait.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: exit_probe PORT" << std::endl;
        return 2;
    }
    auto state = quorvane::AppState::create();
    auto promise = std::make_shared<std::promise<bool>>();
    auto started = promise->get_future();
    quorvane::Invoke invoke{"server_start",
                            {{"port", std::atoi(argv[1])}},
                            quorvane::Responder([promise](quorvane::Answer answer) {
                                if (!answer.ok()) {
                                    std::cerr << "server_start: " << answer.error() << std::endl;
                                }
                                promise->set_value(answer.ok());
                            })};
    if (!quorvane::command_router(state, invoke)) {
        return 2;
    }
    qv_test::wait_ready(started, "server_start", std::chrono::seconds(30));
    if (!started.get()) {
        return 3;
    }
    std::cout << "serving" << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    quorvane::shut_down(state);
    return 0;
}
