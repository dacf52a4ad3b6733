#include "webshell/process.hpp"

namespace webshell {

runtime::Status ProcessPlugin::initialize(App& app, const nlohmann::json&) {
    app_ = &app;
    return {};
}

bool ProcessPlugin::invoke(std::string_view operation, PluginCall call) {
    if (operation != "restart") {
        return false;
    }
    call.respond(ReplyValue());
    app_->request_restart();
    return true;
}

}  // namespace webshell
