/*
 * Tests `app_context`, `setup_plugins` and `create_context_on_thread`. They check the context's
 * identity, its one window, the updater settings, the access grants, the embedded page and the
 * icons. They also check the order of plugin registration and how that stops on failure, and the
 * creation thread's stack size and error messages. Each test builds a fresh context from the
 * embedded assets through `make_context`.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app_context.hpp"
#include "embedded_assets.hpp"
#include "update_settings.hpp"
#include "webshell/minisign.hpp"
#include "webshell/updater.hpp"

namespace quorvane {
namespace {

// `EXPECT` rather than `ASSERT`, because `ASSERT` cannot be used in a function that returns a
// value; a failure is recorded and `value()` is still called.
webshell::Context make_context() {
    auto context = app_context(webshell::AssetTable(embedded_assets()));
    EXPECT_TRUE(context);
    return std::move(context).value();
}

TEST(AppContext, HoldsTheFixedIdentityWindowAndUpdateSettings) {
    const auto context = make_context();
    EXPECT_EQ(context.product_name, "Quorvane");
    EXPECT_EQ(context.version, "1.0.2");
    EXPECT_EQ(context.identifier, "com.brelloway.quorvane");
    // Checked against `nullopt`: the build these tests run in is expected to leave `QV_DEV_SERVER`
    // off.
    EXPECT_EQ(context.dev_url, std::nullopt) << "a normal build serves the embedded page";

    ASSERT_EQ(context.windows.size(), 1u);
    const auto& window = context.windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.title, "Quorvane");
    EXPECT_EQ(window.page, "index.html");
    EXPECT_EQ(window.width, 960);
    EXPECT_EQ(window.height, 640);
    EXPECT_TRUE(window.resizable);
    EXPECT_FALSE(window.keyboard_zoom);
    EXPECT_TRUE(window.javascript);

    const auto& updater = context.plugin_settings.at("updater");
    // The expected endpoints depend on the build's `update_endpoint`: an empty array, or exactly
    // that one HTTPS URL ending in the placeholder template.
    if (update_endpoint.empty()) {
        EXPECT_EQ(updater.at("endpoints"), nlohmann::json::array())
            << "a build without an endpoint makes no update check";
    } else {
        ASSERT_EQ(updater.at("endpoints").size(), 1u);
        const std::string endpoint = updater.at("endpoints").at(0);
        EXPECT_EQ(endpoint, update_endpoint);
        EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
        EXPECT_TRUE(endpoint.ends_with("/update/{{target}}/{{arch}}/{{current_version}}"))
            << endpoint;
    }
    // Uses a sample template regardless of the configured endpoint. Each placeholder is replaced:
    // target "linux", the build architecture and version "1.0.2".
    const std::string filled =
        webshell::fill_endpoint("https://u.example/update/{{target}}/{{arch}}/{{current_version}}",
                                webshell::build_target(), webshell::build_arch(), context.version);
    EXPECT_EQ(filled,
              "https://u.example/update/linux/" + std::string(webshell::build_arch()) + "/1.0.2");

    const std::string pubkey = updater.at("pubkey");
    // The key text must be 152 characters long and parse; its key id is then compared as
    // hexadecimal text.
    EXPECT_EQ(pubkey.size(), 152u);
    auto key = webshell::minisign::parse_public_key_base64(pubkey);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(webshell::minisign::key_id_text(key->key_id), "FFFBDB584072BAF0");
}

TEST(AppContext, GrantsTheMainWindowExactlyTheUpdateFlow) {
    const auto context = make_context();
    struct Case {
        const char* window;
        const char* plugin;
        const char* operation;
        bool allowed;
    };
    // Besides the three granted operations, the table lists neighbouring operations of the same
    // plugins, other plugins, and another window label. Every one of those must be refused.
    for (const auto& [window, plugin, operation, allowed] : {
             Case{"main", "updater", "check", true},
             Case{"main", "updater", "download_and_install", true},
             Case{"main", "process", "restart", true},
             Case{"main", "updater", "install", false},
             Case{"main", "updater", "download", false},
             Case{"main", "process", "exit", false},
             Case{"main", "window", "close", false},
             Case{"main", "webview", "create_webview_window", false},
             Case{"main", "event", "listen", false},
             Case{"main", "app", "version", false},
             Case{"main", "path", "resolve_directory", false},
             Case{"main", "menu", "new", false},
             Case{"other", "updater", "check", false},
         }) {
        EXPECT_EQ(context.access.allows(window, plugin, operation), allowed)
            << window << " " << plugin << "|" << operation;
    }
}

TEST(AppContext, EmbedsThePageAndItsFiles) {
    const auto context = make_context();
    // Asset keys begin with a slash; an unknown key yields `nullopt` instead of an error.
    auto page = context.assets.get("/index.html");
    ASSERT_TRUE(page) << "the embedded page decodes";
    EXPECT_TRUE(page->starts_with("<!doctype html")) << page->substr(0, 40);
    EXPECT_EQ(context.assets.get("/missing.html"), std::nullopt);

    std::vector<std::string> keys;
    for (const auto& entry : context.assets.entries()) {
        keys.emplace_back(entry.key);
        auto content = context.assets.get(entry.key);
        ASSERT_TRUE(content) << entry.key;
        // The stored (compressed) form may exceed the decoded content by at most 15 bytes.
        EXPECT_LT(entry.stored.size(), content->size() + 16) << entry.key;
        if (entry.key != "/index.html") {
            // The page refers to its script and style sheet by their built names.
            EXPECT_NE(page->find(std::string(entry.key.substr(1))), std::string::npos) << entry.key;
        }
    }
#if QV_EXPECT_BUILT_PAGE
    // The exact hashed file names are checked only when `QV_EXPECT_BUILT_PAGE` is set.
    EXPECT_EQ(keys, (std::vector<std::string>{"/assets/index-4ffAC8Hw.js",
                                              "/assets/index-D9TStNcb.css", "/index.html"}));
#endif
}

// The embedded window icon is the committed raw image, and the icon set names files that exist.
TEST(AppContext, CarriesTheWindowIconAndTheIconSet) {
    const auto context = make_context();
    EXPECT_EQ(context.window_icon.width, 32);
    EXPECT_EQ(context.window_icon.height, 32);
    // 32 * 32 pixels * 4 bytes = 4096.
    ASSERT_EQ(context.window_icon.rgba.size(), 4096u);

    // Compares byte for byte with the file on disk under `QV_BACKEND_DIR`, so a stale embedded
    // copy fails.
    std::ifstream file(std::string(QV_BACKEND_DIR) + "/icons/icon-32.rgba", std::ios::binary);
    ASSERT_TRUE(file) << "icons/icon-32.rgba is readable";
    const std::vector<unsigned char> committed{std::istreambuf_iterator<char>(file), {}};
    EXPECT_TRUE(std::ranges::equal(context.window_icon.rgba, committed))
        << "the executable embeds a stale or garbled icon";
    // Not blank: the middle pixel is opaque.
    EXPECT_EQ(context.window_icon.rgba[(16 * 32 + 16) * 4 + 3], 255);

    EXPECT_EQ(context.icon_set, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                          "icons/128x128@2x.png", "icons/icon.icns",
                                                          "icons/icon.ico"}));
    for (const auto& icon : context.icon_set) {
        EXPECT_TRUE(std::filesystem::is_regular_file(std::string(QV_BACKEND_DIR) + "/" + icon))
            << icon;
    }
}

TEST(SetupPlugins, RegistersTheUpdaterThenTheRestartPlugin) {
    auto context = make_context();
    {
        // The inner block destroys the first `App` before the settings are changed and a second
        // one is built.
        webshell::App app(context, nullptr, [](std::function<void()>) {});
        auto status = setup_plugins(app);
        ASSERT_TRUE(status) << status.error();
        EXPECT_TRUE(app.has_plugin("updater"));
        EXPECT_TRUE(app.has_plugin("process"));
    }
    // An update plugin that cannot start stops the hook before the restart plugin.
    context.plugin_settings["updater"]["pubkey"] = "bm90IGEga2V5";
    webshell::App app(context, nullptr, [](std::function<void()>) {});
    auto status = setup_plugins(app);
    ASSERT_FALSE(status);
    EXPECT_TRUE(
        status.error().starts_with("failed to initialize plugin `updater`: invalid public key"))
        << status.error();
    // After the failure neither plugin is present: the updater failed and the process plugin was
    // never reached.
    EXPECT_FALSE(app.has_plugin("updater"));
    EXPECT_FALSE(app.has_plugin("process"));
}

TEST(ContextThread, RunsTheFactoryOnAnEightMebibyteStackAndReportsFailures) {
    // Written by the factory on the creation thread and read only after `create_context_on_thread`
    // has joined it.
    std::size_t stack_size = 0;
    auto made = create_context_on_thread(webshell::AssetTable(embedded_assets()),
                                         [&](webshell::AssetTable assets) {
                                             pthread_attr_t attributes;
                                             // `pthread_getattr_np` is a GNU extension that
                                             // reports the calling thread's attributes, including
                                             // the stack size set at creation.
                                             pthread_getattr_np(pthread_self(), &attributes);
                                             pthread_attr_getstacksize(&attributes, &stack_size);
                                             pthread_attr_destroy(&attributes);
                                             return app_context(assets);
                                         });
    ASSERT_TRUE(made);
    EXPECT_EQ(stack_size, 8u * 1024 * 1024);
    EXPECT_EQ(made->product_name, "Quorvane");
    EXPECT_TRUE(made->assets.get("/index.html"));

    // An empty asset table is enough here because the factory ignores it.
    auto failed = create_context_on_thread({}, [](webshell::AssetTable) {
        return runtime::Result<webshell::Context>(runtime::Err("bad icon"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ContextFailure::Kind::creation_failed);
    EXPECT_EQ(failed.error().message,
              "the generated application context panicked during creation: bad icon");

    // The exception is caught on the creation thread, and its `what()` text ends up after the same
    // prefix as a returned error.
    auto threw = create_context_on_thread(
        {}, [](webshell::AssetTable) -> runtime::Result<webshell::Context> {
            throw std::runtime_error("broken");
        });
    ASSERT_FALSE(threw);
    EXPECT_EQ(threw.error().message,
              "the generated application context panicked during creation: broken");
}

}  // namespace
}  // namespace quorvane
