#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "webshell/app.hpp"
#include "webshell/reply.hpp"

namespace webshell {

// Runs once the windows exist, before the page can call anything.
using SetupHook = std::function<runtime::Status(App&)>;

// Runs when a window's web view lost its process, before its page is loaded again: returns the
// application to its start state, so that the page, which starts afresh, and the application
// agree. Calls `done` exactly once, from any thread, when it has finished. A page whose process
// keeps ending is given up instead (CrashLimit), and the hook does not run for it.
using ResetHook = std::function<void(std::function<void()> done)>;

// A check of the running application: once the first window's page has loaded, the body of an
// async JavaScript function runs in it; the text it returns is printed on standard output and
// the application quits (exit status 0), or it quits with status 1 and a reason on standard
// error when the page does not load, the script fails or nothing comes back in time.
struct SelfTest {
    std::string script;
    int timeout_seconds = 60;
};

// Assembles and runs the desktop application: GTK 4 windows hosting WebKit views, the page
// served from the embedded assets under the context's URI scheme, page messages routed through
// the App.
class Builder {
  public:
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(SetupHook hook);
    Builder& reset_before_reload(ResetHook hook);
    Builder& self_test(SelfTest test);
    // Lets WebKitWebDriver drive the main window: the web context allows automation and the
    // first window's view is the one an automation session gets for its browsing context.
    Builder& automation(bool allowed);
    template <class T>
    Builder& manage(std::shared_ptr<T> state) {
        managed_.push_back([state](App& app) { app.manage(state); });
        return *this;
    }

    // Builds the application from `context`, opens its windows, runs the setup hook and then the
    // event loop until the application quits: its last window closed, or SIGTERM or SIGINT
    // received (a self-test cut short that way fails). Answers the exit status; when a restart was
    // requested it starts the program again instead of returning. Errors: "Failed to setup app:
    // {}" and "error while running application: {}".
    runtime::Result<int> run(Context context, int argc, char** argv);

  private:
    CommandHandler handler_;
    SetupHook setup_;
    ResetHook reset_;
    std::optional<SelfTest> self_test_;
    bool automation_ = false;
    std::vector<std::function<void(App&)>> managed_;
};

}  // namespace webshell
