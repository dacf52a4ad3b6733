#include "webshell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "webkit_features.hpp"
#include "webshell/crash_limit.hpp"
#include "webshell/download.hpp"
#include "webshell/origin.hpp"
#include "webshell/process.hpp"

namespace webshell {

namespace {

void post_to_main_loop(std::function<void()> work) {
    auto* heap = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool on_main_thread() {
    return g_main_context_is_owner(g_main_context_default());
}

// Keeps a page's pending reply alive until the answer arrives. The reply object belongs to the
// web view: it is answered and released on the main thread only, even when the last holder
// lets go of it on a command thread.
class PendingScriptReply {
  public:
    // `context` is the JavaScript context of the message being answered: the answer is made
    // in it, since a value from another context's machine cannot cross into the page.
    PendingScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(static_cast<JSCContext*>(g_object_ref(context))) {}
    ~PendingScriptReply() {
        if (on_main_thread()) {
            release(reply_, context_);
        } else {
            post_to_main_loop([reply = reply_, context = context_] { release(reply, context); });
        }
    }
    PendingScriptReply(const PendingScriptReply&) = delete;
    PendingScriptReply& operator=(const PendingScriptReply&) = delete;

    // Main thread only.
    void answer(const std::string& text) const {
        JSCValue* value = jsc_value_new_string(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

  private:
    static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

struct Shell;

struct Window {
    Shell* shell = nullptr;
    WindowConfig config;
    GtkWindow* gtk_window = nullptr;
    WebKitWebView* view = nullptr;
    // The press of the button still held on the web view, if any: a drag the page asks for
    // starts from it.
    GdkEvent* held_press = nullptr;
    // How often the view lost its process lately: a page that takes its process down at every
    // load is given up instead of loaded again.
    CrashLimit crashes;
    // Once the page is given up the window shows a message in the view's place; the view is
    // kept for whoever still refers to it.
    bool gave_up = false;

    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window() {
        forget_press();
        if (gave_up) {
            g_object_unref(view);
        }
    }
    void forget_press() {
        if (held_press) {
            gdk_event_unref(held_press);
            held_press = nullptr;
        }
    }
};

struct Shell {
    std::unique_ptr<App> app;
    GtkApplication* gtk_app = nullptr;
    std::vector<std::unique_ptr<Window>> windows;
    SetupHook setup;
    ResetHook reset;
    // Every view's website data lives in memory only: nothing of the page outlasts the run.
    WebKitNetworkSession* network_session = nullptr;
    std::optional<SelfTest> self_test;
    bool automation = false;
    bool self_test_started = false;
    bool self_test_finished = false;
    guint self_test_timer = 0;
    int exit_status = 0;
    std::optional<std::string> fatal_error;
    bool activated = false;
};

void finish_self_test(Shell& shell, int status, const std::string& message) {
    if (!shell.self_test_started) {
        return;
    }
    shell.self_test_started = false;
    shell.self_test_finished = true;
    if (shell.self_test_timer != 0) {
        g_source_remove(shell.self_test_timer);
        shell.self_test_timer = 0;
    }
    if (status == 0) {
        std::cout << message << std::endl;
    } else {
        std::cerr << "self-test: " << message << std::endl;
    }
    shell.exit_status = status;
    g_application_quit(G_APPLICATION(shell.gtk_app));
}

void on_self_test_result(GObject* source, GAsyncResult* result, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (!value) {
        finish_self_test(
            shell, 1,
            std::string("the probe script failed: ") + (error ? error->message : "unknown error"));
        g_clear_error(&error);
        return;
    }
    if (!jsc_value_is_string(value)) {
        finish_self_test(shell, 1, "the probe script did not return a text");
    } else {
        char* text = jsc_value_to_string(value);
        finish_self_test(shell, 0, text);
        g_free(text);
    }
    g_object_unref(value);
}

void start_self_test(Shell& shell, Window& window) {
    if (!shell.self_test || shell.self_test_started) {
        return;
    }
    shell.self_test_started = true;
    webkit_web_view_call_async_javascript_function(window.view, shell.self_test->script.c_str(), -1,
                                                   nullptr, nullptr, nullptr, nullptr,
                                                   &on_self_test_result, &shell);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& window = *static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_FINISHED && window.shell->self_test &&
        window.shell->windows.front().get() == &window) {
        start_self_test(*window.shell, window);
    }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
    auto& window = *static_cast<Window*>(data);
    if (window.shell->self_test) {
        window.shell->self_test_started = true;
        finish_self_test(*window.shell, 1,
                         std::string("the page ") + uri + " failed to load: " + error->message);
    }
    return FALSE;
}

std::string page_url(const Context& context, const WindowConfig& config) {
    return context.dev_url ? *context.dev_url : context.uri_scheme + "://localhost/" + config.page;
}

// A page that starts afresh believes the application is in its start state; the application is
// returned there first, and only then is the page loaded again.
void reload_after_reset(Shell& shell, const WindowConfig& config, WebKitWebView* view) {
    auto reload = [url = page_url(shell.app->context(), config),
                   view = WEBKIT_WEB_VIEW(g_object_ref(view))] {
        webkit_web_view_load_uri(view, url.c_str());
        g_object_unref(view);
    };
    if (!shell.reset) {
        reload();
        return;
    }
    shell.reset([reload = std::move(reload)]() mutable { post_to_main_loop(std::move(reload)); });
}

// Shows why the page is gone in its place. A plain label, since a web view needs the very process
// that keeps ending; it is selectable, so that the message can be copied.
void give_up_page(Window& window) {
    const std::string within = std::to_string(CrashLimit::crash_window.count());
    std::cerr << "the web view's process of window `" << window.config.label << "` ended "
              << CrashLimit::max_crashes << " times within " << within
              << " s; the page is not loaded again" << std::endl;
    window.gave_up = true;
    g_object_ref(window.view);
    const std::string text = "The page stopped working: its web process ended " +
                             std::to_string(CrashLimit::max_crashes) + " times within " + within +
                             " seconds. Close the window and start the application again.";
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_widget_set_margin_start(label, 24);
    gtk_widget_set_margin_end(label, 24);
    gtk_window_set_child(window.gtk_window, label);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                               gpointer data) {
    auto& window = *static_cast<Window*>(data);
    if (window.shell->self_test) {
        std::cerr << "the web view's process of window `" << window.config.label << "` ended"
                  << std::endl;
        window.shell->self_test_started = true;
        finish_self_test(*window.shell, 1, "the web process ended");
        return;
    }
    if (!window.crashes.reload_allowed(CrashLimit::Clock::now())) {
        give_up_page(window);
        return;
    }
    std::cerr << "the web view's process of window `" << window.config.label
              << "` ended; the application is reset and the page loaded again" << std::endl;
    reload_after_reset(*window.shell, window.config, view);
}

bool navigation_or_inspection(WebKitContextMenuAction action, bool development) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
            return true;
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
            return !development;
        default:
            return false;
    }
}

// The page is one application, not a site: its menu has no history or reload, which would start
// the page afresh behind the application's back. What a field offers (cut, copy, paste, select
// all) stays. Separators left at either end or next to each other go too.
void trim_context_menu(WebKitContextMenu* menu, bool development) {
    for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
        WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
        if (navigation_or_inspection(webkit_context_menu_item_get_stock_action(item),
                                     development)) {
            webkit_context_menu_remove(menu, item);
        }
    }
    bool previous_separator = true;
    for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
        WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
        const bool separator = webkit_context_menu_item_is_separator(item);
        if (separator && previous_separator) {
            webkit_context_menu_remove(menu, item);
            continue;
        }
        previous_separator = separator;
        ++i;
    }
    const guint count = webkit_context_menu_get_n_items(menu);
    if (count > 0 && webkit_context_menu_item_is_separator(
                         webkit_context_menu_get_item_at_position(menu, count - 1))) {
        webkit_context_menu_remove(menu, webkit_context_menu_last(menu));
    }
}

// Shows the trimmed menu, or none when nothing is left in it.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*,
                         gpointer data) {
    const auto& window = *static_cast<Window*>(data);
    trim_context_menu(menu, window.shell->app->context().dev_url.has_value());
    return webkit_context_menu_get_n_items(menu) == 0;
}

// The shell's own operation behind the page's title bar: the window follows the pointer from
// the press that is still held, as if its own title bar had been grabbed.
constexpr std::string_view kStartDrag = "window.start_drag";

gboolean record_press(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
    auto& window = *static_cast<Window*>(data);
    const GdkEventType type = gdk_event_get_event_type(event);
    if (type == GDK_BUTTON_PRESS) {
        window.forget_press();
        window.held_press = gdk_event_ref(event);
    } else if (type == GDK_BUTTON_RELEASE) {
        window.forget_press();
    }
    return FALSE;
}

Reply start_drag(Window& window) {
    GdkEvent* press = window.held_press;
    if (!press) {
        return runtime::Err(std::string("no mouse button is held on the window"));
    }
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window.gtk_window));
    if (!surface || !GDK_IS_TOPLEVEL(surface)) {
        return runtime::Err(std::string("the window cannot be moved"));
    }
    double x = 0;
    double y = 0;
    gdk_event_get_position(press, &x, &y);
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), gdk_event_get_device(press),
                            static_cast<int>(gdk_button_event_get_button(press)), x, y,
                            gdk_event_get_time(press));
    // The window manager owns the pointer until the move ends; its release never reaches us.
    window.forget_press();
    return ReplyValue(nullptr);
}

// A message is the JSON text of {cmd, args}, as the page sends it: a text crosses from the web
// process as it is, where an object would be copied member by member and written out as JSON
// again on this side. An object is taken as well. What is neither JSON nor an object is null.
nlohmann::json message_of(JSCValue* value) {
    const bool text = jsc_value_is_string(value);
    char* json_text = text ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    nlohmann::json message =
        json_text ? nlohmann::json::parse(json_text, nullptr, false) : nlohmann::json();
    g_free(json_text);
    if (message.is_discarded()) {
        return nullptr;
    }
    return message;
}

// Calls the page's function window.<name>(first, second), if the page has it; nothing answers.
void call_page(WebKitWebView* view, const std::string& name, const nlohmann::json& first,
               const nlohmann::json& second) {
    const auto literal = [](const nlohmann::json& value) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    const std::string script = "window." + name + " && window." + name + "(" + literal(first) +
                               "," + literal(second) + ")";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto& window = *static_cast<Window*>(data);
    nlohmann::json message = message_of(value);
    const char* sender = webkit_web_view_get_uri(window.view);
    const bool shell_operation =
        message.is_object() && message.contains("cmd") && message["cmd"] == kStartDrag;
    if (shell_operation && is_app_page(sender ? sender : "", window.shell->app->context())) {
        PendingScriptReply(reply, jsc_value_get_context(value))
            .answer(reply_envelope(start_drag(window)));
        return TRUE;
    }
    auto pending = std::make_shared<PendingScriptReply>(reply, jsc_value_get_context(value));
    WebKitWebView* view = window.view;
    window.shell->app->receive(
        window.config.label, sender ? sender : "", message,
        [pending](std::string text) { pending->answer(text); },
        [view](const nlohmann::json& channel, const nlohmann::json& event) {
            call_page(view, "__quorvaneChannel", channel, event);
        });
    return TRUE;
}

// The window shows the application's own pages only: a location change, a link or a dropped
// file or address that leads anywhere else is refused, and so is every new window. Downloads
// the page starts (its own blob: addresses) stay allowed.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
    const auto& window = *static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && is_app_page(uri, window.shell->app->context())) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        std::cerr << "refused a navigation to " << (uri ? uri : "(none)") << std::endl;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Why the shell gave up a download before it began; reported once the download has failed.
constexpr const char* kDownloadRefusal = "quorvane-download-refusal";

void refuse_download(WebKitDownload* download, const std::string& reason) {
    g_object_set_data_full(G_OBJECT(download), kDownloadRefusal, g_strdup(reason.c_str()), g_free);
    webkit_download_cancel(download);
}

// Every download of the page lands in the user's download folder under the name the page
// suggests; a file already there is kept and the new one gets a numbered name.
gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
    const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    const std::filesystem::path folder = download_folder(
        configured ? std::optional<std::filesystem::path>(configured) : std::nullopt,
        g_get_home_dir());
    const std::string name = plain_file_name(suggested ? suggested : "");
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        refuse_download(download,
                        "cannot create the folder " + folder.string() + ": " + error.message());
        return TRUE;
    }
    // A dangling link counts as taken: writing through it would create a file elsewhere.
    auto destination = free_destination(folder, name, [](const std::filesystem::path& path) {
        std::error_code status_error;
        return std::filesystem::symlink_status(path, status_error).type() !=
               std::filesystem::file_type::not_found;
    });
    if (!destination) {
        refuse_download(download, destination.error());
        return TRUE;
    }
    webkit_download_set_destination(download, destination.value().c_str());
    return TRUE;
}

// Set on a download once it has failed: its "finished" that follows saved nothing.
constexpr const char* kDownloadFailed = "quorvane-download-failed";

// Tells the page how its download of an address ended, {"saved": file name} or {"failed": why}:
// the name may be a numbered one, and the page names the file that was written.
void tell_page_download(WebKitDownload* download, const nlohmann::json& outcome) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (view && uri) {
        call_page(view, "__quorvaneDownload", uri, outcome);
    }
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
    g_object_set_data(G_OBJECT(download), kDownloadFailed, GINT_TO_POINTER(1));
    const auto* refusal =
        static_cast<const char*>(g_object_get_data(G_OBJECT(download), kDownloadRefusal));
    const char* destination = webkit_download_get_destination(download);
    const std::string reason = refusal ? refusal : (error ? error->message : "unknown error");
    std::cerr << "download: could not save " << (destination ? destination : "the page's download")
              << ": " << reason << std::endl;
    tell_page_download(download, {{"failed", reason}});
}

void on_download_finished(WebKitDownload* download, gpointer) {
    const char* destination = webkit_download_get_destination(download);
    if (g_object_get_data(G_OBJECT(download), kDownloadFailed) || !destination) {
        return;
    }
    tell_page_download(download,
                       {{"saved", std::filesystem::path(destination).filename().string()}});
}

void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer) {
    webkit_download_set_allow_overwrite(download, FALSE);
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// Downloads start on the network session of the view that asked for them, which is not always the
// default one: a view controlled by automation gets a session of its own. Each session is wired
// once.
void handle_downloads_of(WebKitWebView* view) {
    constexpr const char* kWired = "quorvane-downloads-wired";
    WebKitNetworkSession* session = webkit_web_view_get_network_session(view);
    if (!session || g_object_get_data(G_OBJECT(session), kWired)) {
        return;
    }
    g_object_set_data(G_OBJECT(session), kWired, GINT_TO_POINTER(1));
    g_signal_connect(session, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto& shell = *static_cast<Shell*>(data);
    const std::string key = asset_key_for_path(webkit_uri_scheme_request_get_path(request));
    auto content = shell.app->context().assets.get(key);
    int status = 200;
    std::string_view type = content_type_for(key);
    if (!content) {
        status = 404;
        type = "text/plain";
        content = "Not Found";
    }
    GBytes* bytes = g_bytes_new(content->data(), content->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(content->size()));
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean swallow_zoom_keys(GtkEventControllerKey*, guint keyval, guint, GdkModifierType state,
                           gpointer) {
    if (!(state & GDK_CONTROL_MASK)) {
        return FALSE;
    }
    switch (keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_minus:
        case GDK_KEY_equal:
        case GDK_KEY_0:
        case GDK_KEY_KP_Add:
        case GDK_KEY_KP_Subtract:
        case GDK_KEY_KP_0:
            return TRUE;
        default:
            return FALSE;
    }
}

// Hands the desktop's double-click time to the page, read-only and before its own scripts run,
// so that a page waiting for a second click waits as long as the desktop counts one.
void tell_page_double_click_time(WebKitUserContentManager* content_manager) {
    gint double_click_ms = 400;
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_object_get(settings, "gtk-double-click-time", &double_click_ms, nullptr);
    }
    const std::string source = "Object.defineProperty(window, '__quorvaneDoubleClickMs', {value: " +
                               std::to_string(double_click_ms) + "});";
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_manager, script);
    webkit_user_script_unref(script);
}

void open_window(Shell& shell, const WindowConfig& config) {
    auto window = std::make_unique<Window>();
    window->shell = &shell;
    window->config = config;
    const Context& context = shell.app->context();

    window->gtk_window = GTK_WINDOW(gtk_application_window_new(shell.gtk_app));
    gtk_window_set_title(window->gtk_window, config.title.c_str());
    // GTK 4 takes window icons by name only: the installed hicolor icon named like the app.
    gtk_window_set_icon_name(window->gtk_window, context.identifier.c_str());
    gtk_window_set_default_size(window->gtk_window, static_cast<int>(config.width),
                                static_cast<int>(config.height));
    gtk_window_set_resizable(window->gtk_window, config.resizable);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, config.javascript);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    for (const std::string& name : detail::apply_features(settings, detail::web_view_features())) {
        std::cerr << "WebKit has no feature " << name << "; the web view goes without it"
                  << std::endl;
    }

    WebKitUserContentManager* content_manager = webkit_user_content_manager_new();
    g_signal_connect(content_manager,
                     ("script-message-with-reply-received::" + context.uri_scheme).c_str(),
                     G_CALLBACK(on_script_message), window.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_manager, context.uri_scheme.c_str(), nullptr);
    tell_page_double_click_time(content_manager);

    // Only the first window is handed to an automation session.
    const bool automated = shell.automation && shell.windows.empty();
    window->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "settings", settings, "user-content-manager", content_manager,
        "web-context", webkit_web_context_get_default(), "network-session", shell.network_session,
        "is-controlled-by-automation", static_cast<gboolean>(automated), nullptr));
    g_object_unref(settings);
    g_object_unref(content_manager);
    handle_downloads_of(window->view);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(decide_policy), window.get());
    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window.get());
    g_signal_connect(window->view, "load-failed", G_CALLBACK(on_load_failed), window.get());
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     window.get());
    g_signal_connect(window->view, "context-menu", G_CALLBACK(on_context_menu), window.get());

    GtkEventController* presses = gtk_event_controller_legacy_new();
    gtk_event_controller_set_propagation_phase(presses, GTK_PHASE_CAPTURE);
    g_signal_connect(presses, "event", G_CALLBACK(record_press), window.get());
    gtk_widget_add_controller(GTK_WIDGET(window->view), presses);

    if (!config.keyboard_zoom) {
        GtkEventController* keys = gtk_event_controller_key_new();
        gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
        g_signal_connect(keys, "key-pressed", G_CALLBACK(swallow_zoom_keys), nullptr);
        gtk_widget_add_controller(GTK_WIDGET(window->gtk_window), keys);
    }

    gtk_window_set_child(window->gtk_window, GTK_WIDGET(window->view));
    webkit_web_view_load_uri(window->view, page_url(context, config).c_str());
    gtk_window_present(window->gtk_window);
    shell.windows.push_back(std::move(window));
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    return shell.windows.empty() ? nullptr : shell.windows.front()->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

gboolean on_self_test_timeout(gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    shell.self_test_timer = 0;
    shell.self_test_started = true;
    finish_self_test(shell, 1,
                     "no answer within " + std::to_string(shell.self_test->timeout_seconds) + " s");
    return G_SOURCE_REMOVE;
}

// A desktop session's logout (SIGTERM) and an interrupt (SIGINT) end the application as closing
// its window does: the event loop ends and the program's clean-up runs after it. GLib hands the
// signal to the loop as an event; nothing runs inside the signal handler itself.
constexpr int quit_signals[] = {SIGTERM, SIGINT};

gboolean on_quit_signal(gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (shell.self_test && !shell.self_test_finished) {
        // A check cut short has not passed.
        shell.self_test_started = true;
        finish_self_test(shell, 1, "interrupted before the probe answered");
    }
    g_application_quit(G_APPLICATION(shell.gtk_app));
    return G_SOURCE_CONTINUE;
}

void on_activate(GtkApplication*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (shell.activated) {
        return;
    }
    shell.activated = true;
    const Context& context = shell.app->context();

    WebKitWebContext* web_context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web_context, context.uri_scheme.c_str(), &serve_asset,
                                           &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, context.uri_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                context.uri_scheme.c_str());

    shell.network_session = webkit_network_session_new_ephemeral();

    if (shell.automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started),
                         &shell);
    }

    if (shell.self_test) {
        shell.self_test_timer = g_timeout_add_seconds(
            static_cast<guint>(shell.self_test->timeout_seconds), &on_self_test_timeout, &shell);
    }
    for (const auto& config : context.windows) {
        open_window(shell, config);
    }
    if (shell.setup) {
        if (auto status = shell.setup(*shell.app); !status) {
            shell.fatal_error =
                "Failed to setup app: error encountered during setup hook: " + status.error();
            g_application_quit(G_APPLICATION(shell.gtk_app));
        }
    }
}

std::filesystem::path executable_path() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

}  // namespace

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::reset_before_reload(ResetHook hook) {
    reset_ = std::move(hook);
    return *this;
}

Builder& Builder::self_test(SelfTest test) {
    self_test_ = std::move(test);
    return *this;
}

Builder& Builder::automation(bool allowed) {
    automation_ = allowed;
    return *this;
}

runtime::Result<int> Builder::run(Context context, int argc, char** argv) {
    if (!g_application_id_is_valid(context.identifier.c_str())) {
        return runtime::Err("error while running application: `" + context.identifier +
                            "` is not a valid application identifier");
    }
    if (context.windows.empty()) {
        return runtime::Err("error while running application: no window is configured");
    }
    // The path is taken now: once an update has replaced the file, /proc/self/exe no longer
    // names it.
    const std::filesystem::path executable = executable_path();

    Shell shell;
    shell.setup = setup_;
    shell.reset = reset_;
    shell.self_test = self_test_;
    shell.automation = automation_;
    shell.app = std::make_unique<App>(std::move(context), handler_, &post_to_main_loop);
    for (const auto& manage : managed_) {
        manage(*shell.app);
    }
    shell.gtk_app =
        gtk_application_new(shell.app->context().identifier.c_str(), G_APPLICATION_NON_UNIQUE);
    GtkApplication* gtk_app = shell.gtk_app;
    shell.app->set_quit_handler([gtk_app] { g_application_quit(G_APPLICATION(gtk_app)); });
    g_signal_connect(shell.gtk_app, "activate", G_CALLBACK(on_activate), &shell);

    std::vector<guint> signal_sources;
    for (const int signal : quit_signals) {
        signal_sources.push_back(g_unix_signal_add(signal, &on_quit_signal, &shell));
    }

    // The program's own arguments are not GApplication's to interpret.
    char* program_only[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    const int loop_status =
        g_application_run(G_APPLICATION(shell.gtk_app), argc > 0 ? 1 : 0, program_only);
    // From here on a signal has its default effect again: a second one ends a clean-up that
    // takes too long.
    for (const guint source : signal_sources) {
        g_source_remove(source);
    }
    const bool restart = shell.app->restart_requested();
    shell.windows.clear();
    g_clear_object(&shell.network_session);
    g_object_unref(shell.gtk_app);

    if (shell.fatal_error) {
        return runtime::Err(*shell.fatal_error);
    }
    if (loop_status != 0) {
        return runtime::Err("error while running application: the event loop ended with status " +
                            std::to_string(loop_status));
    }
    if (restart) {
        if (executable.empty() || argc < 1) {
            return runtime::Err("cannot restart: the executable's path is unknown");
        }
        std::cout.flush();
        std::cerr.flush();
        // Nothing of this process (the server's sockets, sessions, the web view's channels)
        // survives into the new one.
        return runtime::Err(exec_fresh(executable, argv).error());
    }
    return shell.exit_status;
}

}  // namespace webshell
