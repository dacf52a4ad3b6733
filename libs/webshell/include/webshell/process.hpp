#pragma once

#include <string>
#include <string_view>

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

}  // namespace webshell
