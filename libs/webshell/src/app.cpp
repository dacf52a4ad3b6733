#include "webshell/app.hpp"

#include <exception>
#include <utility>

#include "webshell/origin.hpp"

namespace webshell {

std::string reply_envelope(const Reply& reply) {
    ReplyValue envelope = reply.ok() ? ReplyValue{{"ok", true}, {"value", reply.value()}}
                                     : ReplyValue{{"ok", false}, {"error", reply.error()}};
    // Invalid UTF-8 in a text must not bring the process down; it is replaced.
    return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The one answer a call owes the page. A handler that takes a call and then drops every copy of
// its responder without answering still leaves the page with an error rather than a promise that
// never settles.
class PendingReply {
  public:
    PendingReply(std::string command, App::ReplySink sink, App::MainThreadPoster post)
        : command_(std::move(command)), sink_(std::move(sink)), post_(std::move(post)) {}
    ~PendingReply() {
        if (armed_ && !answered_.load()) {
            deliver(runtime::Err("command `" + command_ + "` ended without an answer"));
        }
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(Reply reply) {
        if (answered_.exchange(true)) {
            return;
        }
        deliver(reply);
    }
    // From now on, losing every responder without an answer counts as an unanswered call.
    void arm() { armed_ = true; }

  private:
    // The sink goes with the answer to the main thread and is released there: it may hold the
    // last reference to the web view's reply object, which must never be released elsewhere.
    // At most one delivery happens, so moving it out is safe.
    void deliver(const Reply& reply) {
        post_([sink = std::move(sink_), text = reply_envelope(reply)] { sink(text); });
    }

    std::string command_;
    App::ReplySink sink_;
    App::MainThreadPoster post_;
    std::atomic<bool> answered_{false};
    bool armed_ = false;
};

std::string not_found(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

}  // namespace

App::App(Context context, CommandHandler handler, MainThreadPoster post_to_main)
    : context_(std::move(context)), handler_(std::move(handler)), post_(std::move(post_to_main)) {}

App::~App() = default;

runtime::Status App::register_plugin(std::shared_ptr<Plugin> plugin) {
    const std::string name = plugin->name();
    const nlohmann::json settings =
        context_.plugin_settings.is_object() && context_.plugin_settings.contains(name)
            ? context_.plugin_settings.at(name)
            : nlohmann::json();
    if (auto status = plugin->initialize(*this, settings); !status) {
        return runtime::Err("failed to initialize plugin `" + name + "`: " + status.error());
    }
    plugins_[name] = std::move(plugin);
    return {};
}

bool App::has_plugin(std::string_view name) const {
    return plugins_.find(name) != plugins_.end();
}

void App::post_to_main(std::function<void()> work) const {
    post_(std::move(work));
}

void App::set_quit_handler(std::function<void()> quit) {
    quit_ = std::move(quit);
}

void App::quit() {
    if (quit_) {
        post_(quit_);
    }
}

void App::request_restart() {
    restart_requested_.store(true);
    quit();
}

void App::invoke(std::string_view window, const nlohmann::json& message, ReplySink reply,
                 EventSink events) {
    const auto command_it = message.is_object() ? message.find("cmd") : message.end();
    if (!message.is_object() || command_it == message.end() || !command_it->is_string()) {
        auto pending = std::make_shared<PendingReply>("", std::move(reply), post_);
        pending->answer(runtime::Err("invalid message: expected an object with a `cmd` text"));
        return;
    }
    const std::string command = command_it->get<std::string>();
    nlohmann::json args = message.contains("args") ? message.at("args") : nlohmann::json::object();

    auto pending = std::make_shared<PendingReply>(command, std::move(reply), post_);
    Responder respond = [pending](Reply answer) { pending->answer(std::move(answer)); };

    if (auto target = parse_plugin_operation(command)) {
        if (!context_.access.allows(window, target->plugin, target->operation)) {
            pending->answer(
                runtime::Err(command + " not allowed on window `" + std::string(window) + "`"));
            return;
        }
        auto plugin_it = plugins_.find(target->plugin);
        if (plugin_it == plugins_.end()) {
            pending->answer(runtime::Err(not_found(command)));
            return;
        }
        std::function<void(nlohmann::json)> emit = [](nlohmann::json) {};
        if (args.is_object() && args.contains("channel") && events) {
            emit = [post = post_, events, channel = args.at("channel")](nlohmann::json event) {
                post([events, channel, event = std::move(event)] { events(channel, event); });
            };
        }
        PluginCall call{std::move(args), std::move(respond), std::move(emit)};
        if (!plugin_it->second->invoke(target->operation, std::move(call))) {
            pending->answer(runtime::Err(not_found(command)));
            return;
        }
        pending->arm();
        return;
    }

    bool taken = false;
    if (handler_) {
        try {
            taken = handler_(command, std::move(args), std::move(respond));
        } catch (const std::exception& e) {
            pending->answer(runtime::Err("command `" + command + "` failed: " + e.what()));
            return;
        }
    }
    if (!taken) {
        pending->answer(runtime::Err(not_found(command)));
        return;
    }
    pending->arm();
}

}  // namespace webshell

namespace webshell {

void App::receive(std::string_view window, std::string_view sender_uri,
                  const nlohmann::json& message, ReplySink reply, EventSink events) {
    if (!is_app_page(sender_uri, context_)) {
        PendingReply refused("", std::move(reply), post_);
        refused.answer(runtime::Err(
            "messages from " + origin_of(sender_uri).value_or("a page without an origin") +
            " are not accepted; only " + app_origin(context_) + " may call the application"));
        return;
    }
    invoke(window, message, std::move(reply), std::move(events));
}

}  // namespace webshell
