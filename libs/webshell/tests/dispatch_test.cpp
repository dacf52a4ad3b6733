/*
 * Exercises App, which takes a JSON message from a window, sends `plugin:name|operation` commands
 * to registered plugins only when that window has a grant for the operation, hands every other
 * `cmd` to the application's command handler, and answers each call once with a JSON envelope.
 * Work the App posts for the main thread lands in a MainQueue that the tests drain by hand, so
 * replies and channel events are seen only after a drain, in the order they were posted.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "main_queue.hpp"
#include "qv_test/wait.hpp"
#include "webshell/app.hpp"
#include "webshell/process.hpp"

namespace webshell {
namespace {

using testing::MainQueue;

// A plugin that records what reaches it and answers with its operation's name.
class EchoPlugin : public Plugin {
  public:
    // A non-empty `refuse_with` makes initialize fail with that text, to test a plugin that
    // rejects its settings.
    explicit EchoPlugin(std::string name, std::string refuse_with = "")
        : name_(std::move(name)), refuse_with_(std::move(refuse_with)) {}
    std::string name() const override { return name_; }
    runtime::Status initialize(App&, const nlohmann::json& settings) override {
        // Kept so a test can check which settings block the App handed over for this plugin's
        // name.
        settings_seen = settings;
        if (!refuse_with_.empty()) {
            return runtime::Err(refuse_with_);
        }
        return {};
    }
    bool invoke(std::string_view operation, PluginCall call) override {
        if (operation == "missing") {
            return false;
        }
        calls.emplace_back(operation);
        // The event is emitted before the reply, which DeliversChannelEventsBeforeTheReply relies
        // on.
        call.emit({{"event", "Started"}});
        call.respond(ReplyValue(std::string(operation)));
        return true;
    }
    nlohmann::json settings_seen;
    std::vector<std::string> calls;

  private:
    std::string name_;
    std::string refuse_with_;
};

class DispatchTest : public ::testing::Test {
  protected:
    // Grants are per window and per operation: only window `main` may call these three, so
    // `plugin:updater|install` or any plugin call from another window is refused.
    DispatchTest() {
        context.access.grant("main", "updater", "check")
            .grant("main", "updater", "download_and_install")
            .grant("main", "process", "restart");
        context.plugin_settings = {{"updater", {{"pubkey", "k"}}}};
    }

    std::unique_ptr<App> make_app(CommandHandler handler) {
        // The poster sends the App's main-thread work into the test's queue, so nothing posted
        // runs until the test drains it.
        return std::make_unique<App>(context, std::move(handler), queue.poster());
    }

    // Sends one message and answers the reply envelope (or "" when none came).
    std::string call(App& app, const nlohmann::json& message, std::string window = "main") {
        std::string reply;
        int replies = 0;
        app.invoke(
            window, message,
            [&](std::string text) {
                reply = std::move(text);
                ++replies;
            },
            [&](const nlohmann::json& channel, const nlohmann::json& event) {
                events.push_back({channel, event});
            });
        // Replies may come from another thread, so the queue is run until one arrives or five
        // seconds pass; the drain after it delivers anything posted behind the reply, and the
        // check then catches a second answer.
        queue.run_until([&] { return replies > 0; }, std::chrono::seconds(5));
        queue.drain();
        EXPECT_LE(replies, 1);
        return reply;
    }

    Context context;
    MainQueue queue;
    std::vector<std::pair<nlohmann::json, nlohmann::json>> events;
};

// A command handler that knows two names and answers from another thread, as the
// application's router does.
CommandHandler fake_router(std::vector<std::string>& seen) {
    // Returning false tells the App the name is unknown, which it answers with `Command <name> not
    // found`.
    return [&seen](std::string_view name, nlohmann::json args, Responder respond) {
        if (name != "sim_read_values" && name != "connect") {
            return false;
        }
        seen.emplace_back(name);
        // The name is copied because the string_view ends with this call, while the detached
        // thread answers later.
        std::thread([name = std::string(name), args, respond] {
            if (name == "connect") {
                respond(runtime::Err("Connection failed: " + args.value("why", std::string())));
            } else {
                respond(ReplyValue::array({1.5, 2}));
            }
        }).detach();
        return true;
    };
}

TEST_F(DispatchTest, RoutesCommandsPluginsAndRefusals) {
    std::vector<std::string> seen;
    auto app = make_app(fake_router(seen));
    auto updater = std::make_shared<EchoPlugin>("updater");
    ASSERT_TRUE(app->register_plugin(updater));
    ASSERT_TRUE(app->register_plugin(std::make_shared<EchoPlugin>("window")));
    EXPECT_EQ(updater->settings_seen, (nlohmann::json{{"pubkey", "k"}}));

    struct Case {
        const char* why;
        nlohmann::json message;
        std::string window;
        std::string reply;
    };
    // Grants apply only to `plugin:` operations; a cmd with no `|` after the plugin name is an
    // application command, and a granted operation with no registered plugin is answered as not
    // found.
    const Case cases[] = {
        {"application command answered from a runtime thread",
         {{"cmd", "sim_read_values"}, {"args", nlohmann::json::object()}},
         "main",
         R"({"ok":true,"value":[1.5,2]})"},
        {"application command error text",
         {{"cmd", "connect"}, {"args", {{"why", "refused"}}}},
         "main",
         R"({"ok":false,"error":"Connection failed: refused"})"},
        {"application commands need no grant, in any window",
         {{"cmd", "sim_read_values"}},
         "other",
         R"({"ok":true,"value":[1.5,2]})"},
        {"unknown command name, exactly as sent",
         {{"cmd", "Connect "}},
         "main",
         R"({"ok":false,"error":"Command Connect  not found"})"},
        {"granted plugin operation",
         {{"cmd", "plugin:updater|check"}},
         "main",
         R"({"ok":true,"value":"check"})"},
        {"operation of a granted plugin outside the list",
         {{"cmd", "plugin:updater|install"}},
         "main",
         R"({"ok":false,"error":"plugin:updater|install not allowed on window `main`"})"},
        {"built-in shell operation",
         {{"cmd", "plugin:window|close"}},
         "main",
         R"({"ok":false,"error":"plugin:window|close not allowed on window `main`"})"},
        {"grant is per window",
         {{"cmd", "plugin:updater|check"}},
         "other",
         R"({"ok":false,"error":"plugin:updater|check not allowed on window `other`"})"},
        {"granted but no such plugin registered",
         {{"cmd", "plugin:process|restart"}},
         "main",
         R"({"ok":false,"error":"Command plugin:process|restart not found"})"},
        {"plugin name without an operation goes to the application",
         {{"cmd", "plugin:updater"}},
         "main",
         R"({"ok":false,"error":"Command plugin:updater not found"})"},
        {"message without cmd",
         {{"args", 1}},
         "main",
         R"({"ok":false,"error":"invalid message: expected an object with a `cmd` text"})"},
        {"message that is not an object", "sim_read_values", "main",
         R"({"ok":false,"error":"invalid message: expected an object with a `cmd` text"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(*app, c.message, c.window), c.reply) << c.why;
    }
    // Refused calls never reach a plugin, so of all the updater cases only the granted `check` was
    // recorded.
    EXPECT_EQ(updater->calls, std::vector<std::string>{"check"});
    // The router records a name only after accepting it, so `Connect ` is missing while the call
    // from window `other` is present.
    EXPECT_EQ(seen, (std::vector<std::string>{"sim_read_values", "connect", "sim_read_values"}));
}

TEST_F(DispatchTest, DeliversChannelEventsBeforeTheReply) {
    auto app = make_app(nullptr);
    ASSERT_TRUE(app->register_plugin(std::make_shared<EchoPlugin>("updater")));

    std::vector<std::string> order;
    // The `channel` in args gives the plugin's emitted events a destination; the event sink
    // receives that channel value with each event.
    app->invoke(
        "main", {{"cmd", "plugin:updater|download_and_install"}, {"args", {{"channel", 7}}}},
        [&](std::string text) { order.push_back(text); },
        [&](const nlohmann::json& channel, const nlohmann::json& event) {
            order.push_back(channel.dump() + " " + event.dump());
        });
    // Although the plugin emits and responds synchronously inside invoke, both are posted to the
    // main queue and reach the sinks in posting order once it is drained.
    EXPECT_TRUE(order.empty()) << "nothing reaches the page inside the call";
    queue.drain();
    EXPECT_EQ(order, (std::vector<std::string>{R"(7 {"event":"Started"})",
                                               R"({"ok":true,"value":"download_and_install"})"}));

    // Without a channel the events go nowhere.
    EXPECT_EQ(call(*app, {{"cmd", "plugin:updater|check"}}), R"({"ok":true,"value":"check"})");
    EXPECT_TRUE(events.empty());
}

TEST_F(DispatchTest, EveryCallIsAnsweredExactlyOnce) {
    // Each name is one way a handler can misbehave; the App must still produce exactly one reply
    // envelope.
    auto app = make_app([](std::string_view name, nlohmann::json, Responder respond) {
        if (name == "twice") {
            respond(ReplyValue(1));
            // The second answer is dropped; the reply keeps the first value.
            respond(ReplyValue(2));
            return true;
        }
        if (name == "dropped") {
            return true;  // takes the call and loses its responder
        }
        if (name == "throws") {
            throw std::runtime_error("boom");
        }
        if (name == "bad_utf8") {
            respond(runtime::Err(std::string("bad \xff text")));
            return true;
        }
        return false;
    });
    EXPECT_EQ(call(*app, {{"cmd", "twice"}}), R"({"ok":true,"value":1})");
    // When the responder is dropped unanswered, the App supplies an error naming the command.
    EXPECT_EQ(call(*app, {{"cmd", "dropped"}}),
              R"({"ok":false,"error":"command `dropped` ended without an answer"})");
    EXPECT_EQ(call(*app, {{"cmd", "throws"}}),
              R"({"ok":false,"error":"command `throws` failed: boom"})");
    // The invalid byte becomes the UTF-8 replacement character, so the envelope stays valid JSON
    // text.
    EXPECT_EQ(call(*app, {{"cmd", "bad_utf8"}}),
              "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD text\"}");
}

// What the reply sink holds (in the window, the web view's reply object) is released on the
// main thread, however late a command thread lets go of its responder.
TEST_F(DispatchTest, TheReplySinkIsReleasedOnTheMainThread) {
    std::promise<void> answered;
    std::promise<void> delivered;
    std::thread worker;
    auto app = make_app([&](std::string_view, nlohmann::json, Responder respond) {
        // The worker answers, then keeps its responder alive until the test has delivered the
        // reply, so the command thread is the last to let go of it.
        worker = std::thread([respond = std::move(respond), &answered, &delivered]() mutable {
            respond(ReplyValue(1));
            answered.set_value();
            auto delivery = delivered.get_future();
            qv_test::wait_ready(delivery, "the delivery");  // the responder outlives it
        });
        return true;
    });
    struct Holder {
        std::thread::id* released_on;
        ~Holder() { *released_on = std::this_thread::get_id(); }
    };
    std::thread::id released_on;
    // Holder records which thread runs its destructor; once the test's own reference is reset, the
    // reply sink passed below is its only owner.
    auto holder = std::make_shared<Holder>(Holder{&released_on});
    std::string reply;
    app->invoke(
        "main", {{"cmd", "slow"}}, [holder, &reply](std::string text) { reply = text; }, nullptr);
    holder.reset();
    auto answer = answered.get_future();
    qv_test::wait_ready(answer, "the answer from the command thread");
    // Delivers the reply on this thread before the worker is allowed to finish.
    queue.drain();
    delivered.set_value();
    worker.join();
    EXPECT_EQ(reply, R"({"ok":true,"value":1})");
    // The sink, and with it Holder, must have been released on this thread, the one that drains
    // the queue, not on the worker.
    EXPECT_EQ(released_on, std::this_thread::get_id());
}

// A page from anywhere else than the application's own origin gets an error; nothing runs.
TEST_F(DispatchTest, OnlyTheApplicationsOwnPagesAreAnswered) {
    // With a scheme set, only `<scheme>://localhost` pages are answered, and a refused sender
    // never reaches the handler.
    context.uri_scheme = "quorvane";
    int handled = 0;
    auto app = make_app([&](std::string_view, nlohmann::json, Responder respond) {
        ++handled;
        respond(ReplyValue(1));
        return true;
    });
    struct Case {
        const char* sender;
        const char* reply;
    };
    for (
        const auto& [sender, expected] : {
            Case{"quorvane://localhost/index.html", R"({"ok":true,"value":1})"},
            Case{
                "https://example.com/x",
                R"({"ok":false,"error":"messages from https://example.com are not accepted; only quorvane://localhost may call the application"})"},
            Case{
                "file:///tmp/a.html",
                R"({"ok":false,"error":"messages from a page without an origin are not accepted; only quorvane://localhost may call the application"})"},
        }) {
        std::string reply;
        // receive takes the sender's URL, unlike invoke; a refused sender gets an error naming its
        // origin, or saying it has none for a file URL.
        app->receive(
            "main", sender, {{"cmd", "anything"}}, [&reply](std::string text) { reply = text; },
            nullptr);
        queue.drain();
        EXPECT_EQ(reply, expected) << sender;
    }
    EXPECT_EQ(handled, 1) << "only the own page's call ran";
}

TEST_F(DispatchTest, PluginRegistrationFailureNamesThePlugin) {
    auto app = make_app(nullptr);
    auto status = app->register_plugin(std::make_shared<EchoPlugin>("updater", "bad key"));
    ASSERT_FALSE(status);
    // The plugin's own error text is kept after a prefix naming the plugin.
    EXPECT_EQ(status.error(), "failed to initialize plugin `updater`: bad key");
    EXPECT_FALSE(app->has_plugin("updater"));
    // A plugin that failed to initialize is not registered, so even its granted operation is
    // answered as not found.
    EXPECT_EQ(call(*app, {{"cmd", "plugin:updater|check"}}),
              R"({"ok":false,"error":"Command plugin:updater|check not found"})");
}

TEST_F(DispatchTest, RestartAnswersThenQuitsWithTheRestartFlag) {
    auto app = make_app(nullptr);
    int quits = 0;
    app->set_quit_handler([&] { ++quits; });
    ASSERT_TRUE(app->register_plugin(std::make_shared<ProcessPlugin>()));
    EXPECT_FALSE(app->restart_requested());
    // The call is answered with null, and by the time it returns the restart flag is set and the
    // quit handler has run once.
    EXPECT_EQ(call(*app, {{"cmd", "plugin:process|restart"}}), R"({"ok":true,"value":null})");
    EXPECT_TRUE(app->restart_requested());
    EXPECT_EQ(quits, 1);
    // `exit` has no grant here, so it is refused although the process plugin is registered.
    EXPECT_EQ(call(*app, {{"cmd", "plugin:process|exit"}}),
              R"({"ok":false,"error":"plugin:process|exit not allowed on window `main`"})");
}

TEST_F(DispatchTest, ManagedStateIsOnePerType) {
    auto app = make_app(nullptr);
    // state<T> is null until a value of that type is managed; each type has its own slot.
    EXPECT_EQ(app->state<int>(), nullptr);
    app->manage(std::make_shared<int>(42));
    app->manage(std::make_shared<std::string>("x"));
    ASSERT_NE(app->state<int>(), nullptr);
    EXPECT_EQ(*app->state<int>(), 42);
    EXPECT_EQ(*app->state<std::string>(), "x");
}

}  // namespace
}  // namespace webshell
