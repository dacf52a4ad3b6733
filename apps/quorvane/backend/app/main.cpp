// The desktop application's entry point: builds the shared state, hands it, the command router
// and the plugin setup to the web-view shell, has the application context made, and gives the
// main thread to the shell's event loop.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string_view>
#include <type_traits>

#include "app_context.hpp"
#include "embedded_assets.hpp"
#include "quorvane/app_state.hpp"
#include "quorvane/command_router.hpp"
#include "quorvane/reset.hpp"
#include "quorvane/shut_down.hpp"
#include "webshell/shell.hpp"

namespace {

// Checks the installed program end to end: after the page has loaded from the embedded assets
// it sends commands through the same channel the page uses and prints the answers as one JSON
// line.
constexpr std::string_view self_test_script = R"js(
const handler = window.webkit.messageHandlers.quorvane;
// The page sends the JSON text of each message; an object is taken as well.
const post = (cmd, args) => handler.postMessage(JSON.stringify({cmd, args}));
const answer = async (cmd, args) => JSON.parse(await post(cmd, args));
const root = document.getElementById('root');
for (let i = 0; i < 50 && root && root.childElementCount === 0; ++i) {
  await new Promise((resolve) => setTimeout(resolve, 100));
}
return JSON.stringify({
  title: document.title,
  rendered: !!root && root.childElementCount > 0,
  scripts: Array.from(document.scripts, (s) => s.getAttribute('src')),
  sim_read_values: await answer('sim_read_values', {}),
  object_message: JSON.parse(await handler.postMessage({cmd: 'sim_read_values', args: {}})),
  unknown_command: await answer('no_such_command', {}),
  refused: await answer('plugin:window|close', {}),
});
)js";

[[noreturn]] void fatal(const std::string& message) {
    std::cerr << message << std::endl;
    std::exit(101);
}

// The command's answer goes to the shell as the value it is; nothing is written out and read back.
static_assert(std::is_same_v<quorvane::Answer, webshell::Reply>);

// `--self-test` runs the built-in probe; `--self-test FILE` runs the script in FILE instead.
std::optional<std::string> self_test_body(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "--self-test") {
        return std::nullopt;
    }
    if (argc < 3) {
        return std::string(self_test_script);
    }
    std::ifstream in(argv[2]);
    if (!in) {
        fatal(std::string("cannot read the self-test script ") + argv[2]);
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int run(int argc, char** argv) {
    const std::optional<std::string> self_test = self_test_body(argc, argv);
    // Lets WebKitWebDriver drive the window (the window tests start the program this way).
    const bool automation =
        std::find(argv + 1, argv + argc, std::string_view("--automation")) != argv + argc;

    webshell::Builder builder;
    auto state = quorvane::AppState::create();
    builder.manage(state);
    builder.invoke_handler([state](std::string_view name, nlohmann::json args,
                                   webshell::Responder respond) {
        quorvane::Invoke invoke{std::string(name), std::move(args), quorvane::Responder(respond)};
        return quorvane::command_router(state, invoke);
    });
    builder.setup(&quorvane::setup_plugins);
    builder.reset_before_reload(
        [state](std::function<void()> done) { quorvane::reset_then(state, std::move(done)); });
    builder.automation(automation);
    if (self_test) {
        // A script of the tests' may make thousands of calls, which under the sanitizers on a busy
        // machine takes minutes: its limit only ends a hang.
        builder.self_test({*self_test, argc > 2 ? 540 : 60});
    }

    auto context =
        quorvane::create_context_on_thread(webshell::AssetTable(quorvane::embedded_assets()));
    if (!context) {
        fatal(context.error().message);
    }
    auto status = builder.run(std::move(context).value(), argc, argv);
    // The pool still serves (a client may be browsing the built-in server): end it before the
    // static objects that its tasks use are destroyed.
    quorvane::shut_down(state);
    if (!status) {
        fatal(status.error());
    }
    return *status;
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
