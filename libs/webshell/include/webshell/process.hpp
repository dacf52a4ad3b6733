#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "webshell/app.hpp"

namespace webshell {

// The process plugin, "process": "restart" ends the event loop and starts the program again.
class ProcessPlugin : public Plugin {
  public:
    std::string name() const override { return "process"; }
    runtime::Status initialize(App& app, const nlohmann::json& settings) override;
    bool invoke(std::string_view operation, PluginCall call) override;

  private:
    App* app_ = nullptr;
};

// Marks every descriptor above standard error close-on-exec: whatever the process has open
// (listening and connected sockets, the web view's IPC channels, files) stays with it and is not
// handed to a program it execs. The descriptors stay usable until then.
runtime::Status close_descriptors_on_exec();

// Replaces the process by `executable` run with `argv`, which inherits only standard input,
// output and error. Returns only when that fails.
runtime::Status exec_fresh(const std::filesystem::path& executable, char** argv);

}  // namespace webshell
