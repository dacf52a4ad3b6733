#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "quorvane_version.hpp"
#include "runtime/result.hpp"
#include "webshell/app.hpp"
#include "webshell/assets.hpp"

namespace quorvane {

inline constexpr std::string_view product_name = "Quorvane";
inline constexpr std::string_view bundle_identifier = "com.brelloway.quorvane";
inline constexpr std::string_view dev_server_url = "http://localhost:1420";

// The application's fixed description: identity, the main window, the plugin settings, the
// access list and the embedded page.
runtime::Result<webshell::Context> app_context(webshell::AssetTable assets);

// The plugins, in order: the updater, then the restart plugin. The first registration that fails
// ends the hook with its error; nothing after it is registered.
runtime::Status setup_plugins(webshell::App& app);

// Why the application context could not be made.
struct ContextFailure {
    enum class Kind { thread_not_started, creation_failed } kind;
    std::string message;
};

using ContextFactory = std::function<runtime::Result<webshell::Context>(webshell::AssetTable)>;

// Runs `factory` on a thread of its own with an 8 MiB stack and waits for it.
runtime::Result<webshell::Context, ContextFailure> create_context_on_thread(
    webshell::AssetTable assets, ContextFactory factory = &app_context);

}  // namespace quorvane
