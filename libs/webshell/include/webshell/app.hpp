#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"
#include "webshell/access.hpp"
#include "webshell/assets.hpp"
#include "webshell/reply.hpp"

namespace webshell {

struct WindowConfig {
    std::string label;
    std::string title;
    std::string page = "index.html";  // relative to the asset root, or to the development server
    double width = 800;
    double height = 600;
    bool resizable = true;
    bool keyboard_zoom = false;
    bool javascript = true;
};

// Raw pixels, four 8-bit channels per pixel: red, green, blue, alpha.
struct WindowIcon {
    int width = 0;
    int height = 0;
    std::span<const unsigned char> rgba;
};

// Everything the shell needs to know about the application, fixed when it is built.
struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string uri_scheme;              // the page is served as <scheme>://localhost/<page>
    std::optional<std::string> dev_url;  // when set, pages come from this server instead
    std::vector<WindowConfig> windows;
    nlohmann::json plugin_settings = nlohmann::json::object();  // plugin name -> its settings
    AccessList access;
    AssetTable assets;
    // Packaging: the icon files, relative to the application's source directory.
    std::vector<std::string> icon_set;
    // The pixels of the default window icon. The window itself takes its icon by name (the
    // identifier) from the installed icon theme.
    WindowIcon window_icon;
};

class App;

// One call of a plugin operation from the page.
struct PluginCall {
    nlohmann::json args;
    Responder respond;
    // Sends a progress event through the call's channel (args.channel); no effect without one.
    std::function<void(nlohmann::json event)> emit;
};

class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Called once at registration with the plugin's entry of the context's plugin settings
    // (null when it has none).
    virtual runtime::Status initialize(App& app, const nlohmann::json& settings) = 0;
    // Takes the call and answers it through call.respond, or returns false when the plugin has
    // no such operation.
    virtual bool invoke(std::string_view operation, PluginCall call) = 0;
};

// The running application as plugins and the page's calls see it. Knows nothing of GTK: the
// window layer hands it a way to run work on the main thread and to quit the event loop.
class App {
  public:
    using MainThreadPoster = std::function<void(std::function<void()>)>;
    // Receives a page's reply text on the main thread.
    using ReplySink = std::function<void(std::string reply_text)>;
    // Delivers a progress event to the page on the main thread.
    using EventSink =
        std::function<void(const nlohmann::json& channel, const nlohmann::json& event)>;

    App(Context context, CommandHandler handler, MainThreadPoster post_to_main);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const Context& context() const { return context_; }

    // Initializes and adds a plugin: "failed to initialize plugin `{}`: {}" when it refuses.
    runtime::Status register_plugin(std::shared_ptr<Plugin> plugin);
    bool has_plugin(std::string_view name) const;

    // Routes one message from the page of `window`: {"cmd": name, "args": value}. The reply text
    // reaches `reply` exactly once, on the main thread.
    void invoke(std::string_view window, const nlohmann::json& message, ReplySink reply,
                EventSink events);

    // Routes a message sent by the page at `sender_uri`: only the application's own pages are
    // answered; any other sender gets an error and nothing runs.
    void receive(std::string_view window, std::string_view sender_uri,
                 const nlohmann::json& message, ReplySink reply, EventSink events);

    // Runs `work` on the main thread (soon, never inside this call).
    void post_to_main(std::function<void()> work) const;

    // Ends the event loop; with a restart request the shell starts the program again afterwards.
    void set_quit_handler(std::function<void()> quit);
    void quit();
    void request_restart();
    bool restart_requested() const { return restart_requested_.load(); }

    // State shared with command handlers and plugins, one object per type.
    template <class T>
    void manage(std::shared_ptr<T> state) {
        std::lock_guard lock(state_mutex_);
        managed_[std::type_index(typeid(T))] = std::move(state);
    }
    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(state_mutex_);
        auto it = managed_.find(std::type_index(typeid(T)));
        return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

  private:
    Context context_;
    CommandHandler handler_;
    MainThreadPoster post_;
    std::map<std::string, std::shared_ptr<Plugin>, std::less<>> plugins_;
    std::function<void()> quit_;
    std::atomic<bool> restart_requested_{false};
    mutable std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> managed_;
};

}  // namespace webshell
