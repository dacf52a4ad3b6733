/*
 * Builds the application's fixed web-view context, registers its two plugins, and can run context
 * creation on a thread of its own. `app_context` fills in the identity, one main window, the
 * updater settings, the access grants, the icons and the assets, and it rejects a version that is
 * not semantic. `setup_plugins` registers the updater and then the process plugin, and stops at
 * the first failure. `create_context_on_thread` runs a factory (by default `app_context`) on a
 * pthread with an 8 MiB stack and joins it. It turns an error result or a thrown exception into a
 * `ContextFailure` of kind `creation_failed`.
 */
#include "app_context.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>

#include "build_config.hpp"
#include "update_settings.hpp"
#include "webshell/minisign.hpp"
#include "webshell/process.hpp"
#include "webshell/updater.hpp"
#include "window_icon.hpp"

namespace quorvane {

namespace {

// Stack size for the creation thread: 8 * 1024 * 1024 = 8388608 bytes. The thread test reads this
// value back from inside the factory.
constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

}  // namespace

runtime::Result<webshell::Context> app_context(webshell::AssetTable assets) {
    webshell::Context context;
    context.product_name = std::string(product_name);
    context.version = std::string(product_version);
    context.identifier = std::string(bundle_identifier);
    context.uri_scheme = "quorvane";
    // `dev_url` is set only when `QV_DEV_SERVER` is true; otherwise it stays unset.
    if (QV_DEV_SERVER) {
        context.dev_url = std::string(dev_server_url);
    }
    // The check runs after the fields are filled so the error can quote the version; a failure
    // returns no context at all.
    if (!webshell::SemVer::parse(context.version)) {
        return runtime::Err("the version `" + context.version + "` is not a semantic version");
    }

    webshell::WindowConfig main_window;
    main_window.label = "main";
    main_window.title = std::string(product_name);
    main_window.page = "index.html";
    main_window.width = 960;
    main_window.height = 640;
    main_window.resizable = true;
    main_window.keyboard_zoom = false;
    main_window.javascript = true;
    context.windows.push_back(main_window);

    // No endpoint configured: the update check answers "no update" without asking anybody.
    auto endpoints = nlohmann::json::array();
    if (!update_endpoint.empty()) {
        endpoints.push_back(std::string(update_endpoint));
    }
    // The updater plugin reads these settings when it is registered, so a bad `pubkey` here makes
    // `setup_plugins` fail.
    context.plugin_settings = {
        {"updater",
         {{"endpoints", std::move(endpoints)}, {"pubkey", std::string(update_public_key)}}}};

    // Besides the application's own commands, the page may use exactly its update flow.
    context.access.grant("main", "updater", "check")
        .grant("main", "updater", "download_and_install")
        .grant("main", "process", "restart");

    // The paths are relative to the backend directory; the test checks that each one is a regular
    // file.
    context.icon_set = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                        "icons/icon.icns", "icons/icon.ico"};
    // The icon is square with RGBA pixels; with a side of 32 that is 32 * 32 * 4 = 4096 bytes.
    context.window_icon = {window_icon_size, window_icon_size, window_icon_rgba()};

    context.assets = assets;
    return context;
}

runtime::Status setup_plugins(webshell::App& app) {
    webshell::UpdaterOptions updater_options;
    // When no CA file is configured, `ca_file` keeps its default from `UpdaterOptions`.
    if (!update_ca_file.empty()) {
        updater_options.ca_file = std::string(update_ca_file);
    }
    // The updater is registered first; its error is returned at once, so the process plugin is
    // never registered after it fails.
    if (auto status =
            app.register_plugin(std::make_shared<webshell::UpdaterPlugin>(updater_options));
        !status) {
        return status;
    }
    if (auto status = app.register_plugin(std::make_shared<webshell::ProcessPlugin>()); !status) {
        return status;
    }
    return {};
}

runtime::Result<webshell::Context, ContextFailure> create_context_on_thread(
    webshell::AssetTable assets, ContextFactory factory) {
    // `Job` lives on this function's stack and the thread reaches it through a pointer. It stays
    // valid for the thread's whole run because the function joins before returning.
    struct Job {
        webshell::AssetTable assets;
        ContextFactory factory;
        std::optional<runtime::Result<webshell::Context>> result;
    } job{assets, std::move(factory), std::nullopt};

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // If setting the stack size fails, no thread is created, and the nonzero status leads to
    // `thread_not_started`.
    int status = pthread_attr_setstacksize(&attributes, context_thread_stack);
    pthread_t thread{};
    if (status == 0) {
        status = pthread_create(
            &thread, &attributes,
            [](void* data) -> void* {
                auto& job = *static_cast<Job*>(data);
                try {
                    // Every path of the thread body emplaces a result, so `job.result` holds a
                    // value after the join; exceptions become an `Err` carrying their message.
                    job.result.emplace(job.factory(job.assets));
                } catch (const std::exception& e) {
                    job.result.emplace(runtime::Err(std::string(e.what())));
                } catch (...) {
                    job.result.emplace(runtime::Err(std::string("unknown failure")));
                }
                return nullptr;
            },
            &job);
    }
    // POSIX allows the attributes to be destroyed once `pthread_create` has returned; the running
    // thread is not affected.
    pthread_attr_destroy(&attributes);
    // `pthread_create` and `pthread_attr_setstacksize` return an error number, not `-1`/`errno`,
    // so `strerror(status)` gives the reason.
    if (status != 0) {
        return runtime::Err(ContextFailure{
            ContextFailure::Kind::thread_not_started,
            std::string("unable to create thread with 8MiB stack: ") + std::strerror(status)});
    }
    // The join comes before any read of `job.result`; this both orders the memory access and keeps
    // `job` alive.
    pthread_join(thread, nullptr);
    // A factory error is wrapped with a prefix: `Err("bad icon")` becomes "the generated
    // application context panicked during creation: bad icon".
    if (!job.result->ok()) {
        return runtime::Err(ContextFailure{
            ContextFailure::Kind::creation_failed,
            "the generated application context panicked during creation: " + job.result->error()});
    }
    return std::move(*job.result).value();
}

}  // namespace quorvane
