// The stack's and the commands' speed beside their references, measured in one run and reported
// as ratios:
//   - server CPU per Read of sixteen variables: our server beside node-opcua's server, both
//     under the same node-opcua client;
//   - our client -> our server Read(16), and read_tags of the sixteen default tags through the
//     command router, beside a loopback TCP echo of a message of similar size;
//   - a command through the command harness, beside `cat` echoing the same line;
//   - the page's calls in the real window (the program under Xvfb, through the shell's script-
//     message handler): read_tags beyond a script message the shell answers at once, beside a
//     loopback TCP echo;
//   - the window's own cost: CPU of the program's processes in server mode, polled with and
//     without the simulation, beside a bare web view window updating sixteen cells as often;
//   - Read(16) requests per second our server serves on eight connections beside one.
// Latencies are measured inside the task that makes the round trip, in rounds that take turns
// with their reference, and the median round counts, so that a machine busy with other work
// weighs on both sides alike.

#include <unistd.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cpu.hpp"
#include "line_process.hpp"
#include "quorvane/app_state.hpp"
#include "quorvane/command_router.hpp"
#include "qv_test/node_process.hpp"
#include "qv_test/raw_client.hpp"
#include "qv_test/running_server.hpp"
#include "qv_test/sockets.hpp"
#include "qv_test/wait.hpp"
#include "tcp_echo.hpp"
#include "uastack/client/client.hpp"
#include "zq_opcua/server.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using uastack::server::testing::RawClient;
using uastack::server::testing::RunningServer;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "side_by_side: %s\n", why.c_str());
    std::exit(1);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The mean time of `count` steps in microseconds, measured on `ex` inside the task that runs
// them.
template <class Step>
double mean_us_on(asio::any_io_executor ex, int count, Step step) {
    auto task = [](int n, Step s) -> runtime::Task<double> {
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
            co_await s();
        }
        co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
    };
    return qv_test::run_task(ex, task(count, std::move(step)));
}

// ---- the rows of the report ----

struct Row {
    std::string what;
    std::string ours;
    std::string reference;
    std::string ratio;
    std::string goal;
    bool met = false;
};

std::string fixed(double value, const char* unit) {
    char text[64];
    std::snprintf(text, sizeof text, value < 10 ? "%.2f %s" : "%.1f %s", value, unit);
    return text;
}

// ours / reference, as "N×" or, below one, as "1/N".
std::string ratio_text(double ratio) {
    char text[64];
    if (ratio >= 1) {
        std::snprintf(text, sizeof text, "%.2fx", ratio);
    } else {
        std::snprintf(text, sizeof text, "1/%.1f", 1 / ratio);
    }
    return text;
}

void print(const std::vector<Row>& rows) {
    std::printf("\n%-58s %-14s %-34s %-9s %-9s %s\n", "what", "ours", "reference", "ratio", "goal",
                "met");
    for (const Row& row : rows) {
        std::printf("%-58s %-14s %-34s %-9s %-9s %s\n", row.what.c_str(), row.ours.c_str(),
                    row.reference.c_str(), row.ratio.c_str(), row.goal.c_str(),
                    row.met ? "yes" : "NO");
    }
    std::fflush(stdout);
}

// ---- the command router ----

// Calls a command through the router from the calling task and waits for its answer there.
runtime::Task<quorvane::Answer> call_command(std::shared_ptr<quorvane::AppState> state,
                                             std::string name, json args) {
    auto ex = co_await asio::this_coro::executor;
    auto answered = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
    auto answer = std::make_shared<std::optional<quorvane::Answer>>();
    quorvane::Invoke invoke{std::move(name), std::move(args),
                            quorvane::Responder([ex, answered, answer](quorvane::Answer a) {
                                asio::dispatch(ex, [answered, answer, a = std::move(a)]() mutable {
                                    *answer = std::move(a);
                                    answered->cancel();
                                });
                            })};
    if (!quorvane::command_router(state, invoke)) {
        fail("the router declined " + invoke.command);
    }
    while (!*answer) {
        boost::system::error_code ec;
        co_await answered->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::move(**answer);
}

json default_tags() {
    json tags = json::array();
    for (const auto& row : zq_opcua::server::DEFAULT_NODES) {
        tags.push_back(
            {{"node_id", row.node_id}, {"name", row.name}, {"data_type", row.data_type}});
    }
    return tags;
}

// The application's state with its server started and its client connected to it.
struct Commands {
    std::shared_ptr<quorvane::AppState> state = quorvane::AppState::create();
    // The caller sits where the commands run, as the harness does.
    asio::any_io_executor caller = state->executor;

    Commands() {
        auto must = [this](const char* name, json args) {
            auto answer = qv_test::run_task(caller, call_command(state, name, std::move(args)));
            if (!answer) {
                fail(std::string(name) + ": " + answer.error());
            }
            return std::move(answer).value();
        };
        const std::string url = must("server_start", {{"port", 0}}).get<std::string>();
        must("connect", {{"config", {{"endpoint_url", url}}}});
    }
};

// ---- our client ----

struct OurClient {
    std::shared_ptr<uastack::client::Session> session;
    asio::any_io_executor executor;  // where its event loop was spawned
    std::vector<uastack::ReadValueId> items;
};

std::vector<uastack::ReadValueId> sixteen_doubles(std::uint16_t ns) {
    std::vector<uastack::ReadValueId> items;
    for (int i = 0; i < 16; ++i) {
        uastack::ReadValueId item;
        item.node_id = uastack::NodeId::string(ns, "Bench" + std::to_string(i));
        item.attribute_id = static_cast<std::uint32_t>(uastack::AttributeId::Value);
        items.push_back(item);
    }
    return items;
}

OurClient connect_our_client(const RunningServer& server, asio::any_io_executor ex) {
    uastack::client::ClientSettings settings;
    settings.application_name = "Quorvane Bench";
    settings.application_uri = "urn:quorvane-bench";
    settings.pki_dir = (std::filesystem::temp_directory_path() / "quorvane-bench-pki").string();
    settings.create_sample_keypair = false;
    settings.trust_server_certs = true;
    settings.session_retry_limit = 0;
    auto client = uastack::client::Client::build(settings);
    if (!client) {
        fail("client build failed");
    }
    auto made = client->new_session(
        uastack::client::EndpointSpec{"opc.tcp://127.0.0.1:" + std::to_string(server.port()) + "/"},
        uastack::client::Identity::anonymous());
    if (!made) {
        fail("new_session failed: " + made.error());
    }
    OurClient ours{made->session, ex, sixteen_doubles(server.ns())};
    runtime::spawn(ex, std::move(made->event_loop));
    if (!qv_test::run_task(ex, ours.session->wait_for_connection())) {
        fail("our client did not connect to our server");
    }
    return ours;
}

// ---- latencies: our client, the router and the echo, in turns ----

void latencies(std::vector<Row>& rows, const RunningServer& server) {
    constexpr int kRounds = 9;
    constexpr int kPerRound = 400;
    runtime::ThreadPool pool(2);
    auto client_ex = pool.next_executor();
    auto echo_server_ex = pool.next_executor();
    bench::TcpEcho echo(echo_server_ex, client_ex, 512);
    OurClient ours = connect_our_client(server, client_ex);
    Commands commands;
    const json read_args = {{"tags", default_tags()}};

    auto echo_step = [&echo] { return echo.round_trip(); };
    auto read_step = [&ours]() -> runtime::Task<void> {
        auto values = co_await ours.session->read(ours.items, uastack::TimestampsToReturn::Both, 0);
        if (!values || values->size() != 16) {
            fail("our client's Read failed");
        }
    };
    auto read_tags_step = [&commands, &read_args]() -> runtime::Task<void> {
        auto answer = co_await call_command(commands.state, "read_tags", read_args);
        if (!answer || answer->size() != 16) {
            fail("read_tags failed");
        }
    };
    // Warm-up.
    mean_us_on(client_ex, 200, echo_step);
    mean_us_on(ours.executor, 200, read_step);
    mean_us_on(commands.caller, 200, read_tags_step);

    std::vector<double> echo_us, read_us, read_tags_us;
    for (int round = 0; round < kRounds; ++round) {
        echo_us.push_back(mean_us_on(client_ex, kPerRound, echo_step));
        read_us.push_back(mean_us_on(ours.executor, kPerRound, read_step));
        read_tags_us.push_back(mean_us_on(commands.caller, kPerRound, read_tags_step));
    }
    const double echo_mean = median(echo_us);
    const double read_mean = median(read_us);
    const double read_tags_mean = median(read_tags_us);
    const std::string echo_text = "loopback TCP echo " + fixed(echo_mean, "us");
    rows.push_back({"Read(16), our client -> our server", fixed(read_mean, "us"), echo_text,
                    ratio_text(read_mean / echo_mean), "<= 2x", read_mean <= 2 * echo_mean});
    rows.push_back({"read_tags(16) through the command router", fixed(read_tags_mean, "us"),
                    echo_text, ratio_text(read_tags_mean / echo_mean), "<= 4x",
                    read_tags_mean <= 4 * echo_mean});
}

// ---- the command harness ----

void harness(std::vector<Row>& rows) {
    constexpr int kRounds = 7;
    constexpr int kPerRound = 300;
    bench::LineProcess harness({QV_HARNESS});
    bench::LineProcess cat({"cat"});
    if (!harness.running() || !cat.running()) {
        fail("cannot start the harness or cat");
    }
    auto answer = [&harness](const json& request) {
        json reply = json::parse(harness.round_trip(request.dump()), nullptr, false);
        if (reply.is_discarded() || !reply.value("ok", false)) {
            fail("harness: " + request.dump() + " -> " + reply.dump());
        }
        return reply["value"];
    };
    const std::string url = answer({{"id", 1}, {"cmd", "server_start"}, {"args", {{"port", 0}}}});
    answer({{"id", 2}, {"cmd", "connect"}, {"args", {{"config", {{"endpoint_url", url}}}}}});
    const std::string quick = json{{"id", 3}, {"cmd", "sim_read_values"}}.dump();
    const std::string read_tags =
        json{{"id", 4}, {"cmd", "read_tags"}, {"args", {{"tags", default_tags()}}}}.dump();

    auto mean_us = [](int count, auto step) {
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            step();
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
    };
    auto cat_quick = [&] { cat.round_trip(quick); };
    auto cat_read_tags = [&] { cat.round_trip(read_tags); };
    auto harness_quick = [&] { harness.round_trip(quick); };
    auto harness_read_tags = [&] { harness.round_trip(read_tags); };
    mean_us(100, cat_quick);
    mean_us(100, harness_quick);
    mean_us(100, harness_read_tags);
    std::vector<double> cat_quick_us, cat_read_tags_us, quick_us, read_tags_us;
    for (int round = 0; round < kRounds; ++round) {
        cat_quick_us.push_back(mean_us(kPerRound, cat_quick));
        quick_us.push_back(mean_us(kPerRound, harness_quick));
        cat_read_tags_us.push_back(mean_us(kPerRound, cat_read_tags));
        read_tags_us.push_back(mean_us(kPerRound, harness_read_tags));
    }
    const double cq = median(cat_quick_us), q = median(quick_us);
    const double cr = median(cat_read_tags_us), r = median(read_tags_us);
    rows.push_back({"sim_read_values through the harness (pipes)", fixed(q, "us"),
                    "cat echoing the line " + fixed(cq, "us"), ratio_text(q / cq), "-", true});
    rows.push_back({"read_tags(16) through the harness (pipes)", fixed(r, "us"),
                    "cat echoing the line " + fixed(cr, "us"), ratio_text(r / cr), "-", true});
}

// ---- the page's calls in the real window ----

// The mean microseconds of a loopback echo, in `rounds` rounds.
std::vector<double> echo_rounds(int rounds, int per_round) {
    runtime::ThreadPool pool(2);
    auto client_ex = pool.next_executor();
    bench::TcpEcho echo(pool.next_executor(), client_ex, 512);
    auto step = [&echo] { return echo.round_trip(); };
    mean_us_on(client_ex, 200, step);
    std::vector<double> out;
    for (int round = 0; round < rounds; ++round) {
        out.push_back(mean_us_on(client_ex, per_round, step));
    }
    return out;
}

void page(std::vector<Row>& rows) {
#ifndef QV_APP
    (void)rows;
    fail("the page section needs the program, which this build leaves out");
#else
    constexpr int kRounds = 7;
    constexpr int kPerRound = 300;
    std::ifstream source(QV_PAGE_SCRIPT);
    std::stringstream body;
    body << "const TAGS = " << default_tags().dump() << ";\nconst ROUNDS = " << kRounds
         << ";\nconst PER = " << kPerRound << ";\n"
         << source.rdbuf();
    const auto script = std::filesystem::temp_directory_path() /
                        ("quorvane-page-calls-" + std::to_string(::getpid()) + ".js");
    std::ofstream(script) << body.str();

    std::vector<double> echo_us = echo_rounds(kRounds, kPerRound);
    // A private display, so that the window shows nowhere and needs no desktop.
    bench::LineProcess app(
        {"env", "GDK_BACKEND=x11", "xvfb-run", "-a", QV_APP, "--self-test", script.string()});
    const std::string line = app.running() ? app.next_line() : std::string();
    std::filesystem::remove(script);
    json times = json::parse(line, nullptr, false);
    if (times.is_discarded() || !times.is_object() || !times.contains("read_tags")) {
        fail("the page's calls in the window gave no figures (needs xvfb-run): " + line);
    }
    for (double us : echo_rounds(kRounds, kPerRound)) {
        echo_us.push_back(us);
    }
    auto of = [&times](const char* name) { return median(times[name].get<std::vector<double>>()); };
    const double bare = of("bare"), bare_tags = of("bare_tags"), unknown = of("unknown"),
                 sim = of("sim_read_values"), server_nodes = of("server_read_nodes"),
                 read_tags = of("read_tags");
    const double echo_mean = median(echo_us);
    const std::string bare_text = "answered at once " + fixed(bare, "us");
    rows.push_back({"a name no command has, from the page (shell's dispatch)", fixed(unknown, "us"),
                    bare_text, ratio_text(unknown / bare), "-", true});
    rows.push_back({"sim_read_values from the page", fixed(sim, "us"), bare_text,
                    ratio_text(sim / bare), "-", true});
    rows.push_back({"server_read_nodes from the page", fixed(server_nodes, "us"), bare_text,
                    ratio_text(server_nodes / bare), "-", true});
    rows.push_back({"the same, carrying read_tags' arguments", fixed(bare_tags, "us"), bare_text,
                    ratio_text(bare_tags / bare), "-", true});
    const double beyond = read_tags - bare_tags;
    rows.push_back({"read_tags(16) from the page, beyond the same answered at once",
                    fixed(beyond, "us"), "loopback TCP echo " + fixed(echo_mean, "us"),
                    ratio_text(beyond / echo_mean), "<= 4x", beyond <= 4 * echo_mean});
#endif
}

// ---- the window's own cost while it polls ----

// The environment of a window on `display`: ours without what points at a desktop session, with
// a home and runtime folder of its own below `dir`.
std::vector<std::string> window_environment(const std::string& display,
                                            const std::filesystem::path& dir) {
    const std::filesystem::path home = dir / "home";
    const std::filesystem::path runtime = dir / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const std::string_view name = variable.substr(0, variable.find('='));
        if (name.starts_with("XDG_") || name == "DISPLAY" || name == "WAYLAND_DISPLAY" ||
            name == "DBUS_SESSION_BUS_ADDRESS" || name == "GTK_THEME" || name == "HOME") {
            continue;
        }
        out.emplace_back(variable);
    }
    out.push_back("DISPLAY=" + display);
    out.push_back("HOME=" + home.string());
    out.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    out.push_back("GDK_BACKEND=x11");
    out.push_back("NO_AT_BRIDGE=1");
    return out;
}

// A private X server (Xvfb, so WebKit composites with software GL), ended with the object.
struct PrivateDisplay {
    bench::LineProcess server{{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24",
                               "-nolisten", "tcp", "-noreset"}};
    std::string name = server.running() ? ":" + server.next_line() : std::string();
};

long long unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The program in server mode and the bare window side by side, each on a display of its own, on
// one schedule: idle, then the server polled, then the simulation running too. Each phase's first
// seconds settle and are left out; the CPU of both process trees is taken at the same moments.
void window_cost(std::vector<Row>& rows) {
#ifndef QV_APP
    (void)rows;
    fail("the window's cost needs the program, which this build leaves out");
#else
    constexpr long long kStartupMs = 20000;  // room for both pages to load on a busy machine
    constexpr long long kPhaseMs = 20000;
    constexpr long long kSettleMs = 3000;
    constexpr int kPhases = 3;
    const long long idle_at = unix_ms() + kStartupMs;
    const long long server_at = idle_at + kPhaseMs;
    const long long sim_at = server_at + kPhaseMs;
    const long long end_at = sim_at + kPhaseMs;

    const auto dir = std::filesystem::temp_directory_path() /
                     ("quorvane-window-cost-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ifstream source(QV_PAGE_COST_SCRIPT);
    std::stringstream body;
    body << "const PORT = " << qv_test::unused_port() << ";\nconst IDLE_AT = " << idle_at
         << ";\nconst SERVER_AT = " << server_at << ";\nconst SIM_AT = " << sim_at
         << ";\nconst END_AT = " << end_at << ";\n"
         << source.rdbuf();
    const auto script = dir / "page_cost.js";
    std::ofstream(script) << body.str();

    PrivateDisplay app_display, bare_display;
    if (app_display.name.empty() || bare_display.name.empty()) {
        fail("the window's cost needs Xvfb");
    }
    bench::LineProcess app({QV_APP, "--self-test", script.string()},
                           window_environment(app_display.name, dir / "app"));
    bench::LineProcess bare({QV_BARE_WINDOW, std::to_string(server_at)},
                            window_environment(bare_display.name, dir / "bare"));
    if (!app.running() || !bare.running()) {
        fail("cannot start the program or the bare window");
    }

    // CPU seconds of both trees at the start and end of each phase's measured part.
    struct Sample {
        double app = 0;
        double bare = 0;
    };
    auto sample_at = [&](long long at) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0LL, at - unix_ms())));
        auto seconds = [](pid_t pid) {
            return std::chrono::duration<double>(bench::process_tree_cpu(pid)).count();
        };
        return Sample{seconds(app.pid()), seconds(bare.pid())};
    };
    const long long starts[kPhases] = {idle_at, server_at, sim_at};
    std::vector<std::pair<Sample, Sample>> phases;
    for (long long start : starts) {
        const Sample first = sample_at(start + kSettleMs);
        phases.emplace_back(first, sample_at(start + kPhaseMs - 500));
    }
    const std::string line = app.next_line();
    std::filesystem::remove_all(dir);
    json changes = json::parse(line, nullptr, false);
    if (changes.is_discarded() || !changes.is_object() || changes.value("server", 0) < 1 ||
        changes.value("simulation", 0) < 3) {
        fail("the program's page did not poll as scheduled: " + line);
    }

    const double seconds = static_cast<double>(kPhaseMs - 500 - kSettleMs) / 1000;
    auto percent = [seconds](double from, double to) { return 100 * (to - from) / seconds; };
    const char* names[kPhases] = {"the window idle, CPU of its processes",
                                  "the same, server polled (16 rows / 500 ms)",
                                  "the same, server polled, simulation running"};
    for (int i = 0; i < kPhases; ++i) {
        const double ours = percent(phases[i].first.app, phases[i].second.app);
        const double reference = percent(phases[i].first.bare, phases[i].second.bare);
        const bool idle = i == 0;
        rows.push_back(
            {names[i], fixed(ours, "%"),
             (idle ? "bare window, still " : "bare window, 16 cells ") + fixed(reference, "%"),
             ratio_text(ours / reference), idle ? "-" : "<= 1.5x",
             idle || ours <= 1.5 * reference});
    }
#endif
}

// ---- server CPU per Read(16) under node-opcua's client ----

// Runs node-opcua's client for `reads` Read(16) requests against `url` and yields the CPU the
// server process `pid` used meanwhile per request, leaving out thread `except` of it.
double server_cpu_us(const std::string& url, std::uint16_t ns, int reads, pid_t pid, pid_t except) {
    qv_test::NodeProcess client("server/bench_read.js",
                                {url, std::to_string(ns), std::to_string(reads), "1"});
    if (!client.error().empty()) {
        fail(client.error());
    }
    if (!client.line_starting("WARM", std::chrono::seconds(60))) {
        fail("node-opcua's client did not connect to " + url);
    }
    const auto before = bench::process_cpu(pid, except);
    client.send("go\n");
    if (!client.line_starting("DONE", std::chrono::seconds(300))) {
        fail("node-opcua's client did not finish against " + url);
    }
    const auto after = bench::process_cpu(pid, except);
    client.stop();
    return std::chrono::duration<double, std::micro>(after - before).count() / reads;
}

void server_cpu(std::vector<Row>& rows, const RunningServer& ours) {
    constexpr int kRounds = 3;
    constexpr int kReads = 2000;
    qv_test::NodeServer node_server("client/server.js", {"0"});
    if (!node_server.error().empty()) {
        fail("node-opcua server: " + node_server.error());
    }
    const std::string our_url = "opc.tcp://127.0.0.1:" + std::to_string(ours.port()) + "/";
    const pid_t self = ::getpid();
    const pid_t me = bench::this_thread_id();
    std::vector<double> ours_us, node_us;
    for (int round = 0; round < kRounds; ++round) {
        ours_us.push_back(server_cpu_us(our_url, ours.ns(), kReads, self, me));
        node_us.push_back(
            server_cpu_us(node_server.url("/test"), 1, kReads, node_server.process().pid(), 0));
    }
    const double o = median(ours_us), n = median(node_us);
    rows.push_back({"server CPU per Read(16), node-opcua client", fixed(o, "us"),
                    "node-opcua server " + fixed(n, "us"), ratio_text(o / n), "<= 1/10",
                    o * 10 <= n});
}

// ---- eight connections against one ----

// Read(16) requests per second our server serves to `connections` clients reading in parallel,
// each on a thread and a connection of its own.
double reads_per_second(const RunningServer& server, int connections,
                        std::chrono::milliseconds duration) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        if (!clients.back()->connect_session()) {
            fail("a raw client found no session");
        }
    }
    const auto items = sixteen_doubles(server.ns());
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<long> total{0};
    std::vector<std::thread> threads;
    for (auto& client : clients) {
        threads.emplace_back([&, raw = client.get()] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            long done = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                auto values = raw->read(items);
                if (!values || values->size() != 16) {
                    fail("a raw Read failed");
                }
                ++done;
            }
            total += done;
        });
    }
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(total.load()) / seconds;
}

void connections(std::vector<Row>& rows, const RunningServer& server) {
    constexpr int kRounds = 3;
    constexpr auto kDuration = std::chrono::milliseconds(1500);
    reads_per_second(server, 1, std::chrono::milliseconds(300));
    std::vector<double> one, eight;
    for (int round = 0; round < kRounds; ++round) {
        one.push_back(reads_per_second(server, 1, kDuration));
        eight.push_back(reads_per_second(server, 8, kDuration));
    }
    const double o = median(one), e = median(eight);
    rows.push_back({"Read(16) per second on 8 connections", fixed(e, "/s"),
                    "1 connection " + fixed(o, "/s"), ratio_text(e / o), ">= 6x", e >= 6 * o});
}

}  // namespace

// With arguments, only the sections named (server_cpu, latencies, harness, page, connections),
// for profiling one of them.
int main(int argc, char** argv) {
    auto wanted = [&](std::string_view section) {
        return argc < 2 || std::find(argv + 1, argv + argc, section) != argv + argc;
    };
    const std::size_t threads = std::max(2u, std::thread::hardware_concurrency());
    RunningServer server(uastack::server::testing::interop_settings(), threads);
    if (!server.error().empty()) {
        fail("our server: " + server.error());
    }
    std::vector<Row> rows;
    if (wanted("server_cpu")) {
        server_cpu(rows, server);
    }
    if (wanted("latencies")) {
        latencies(rows, server);
    }
    if (wanted("harness")) {
        harness(rows);
    }
    if (wanted("page")) {
        page(rows);
        window_cost(rows);
    }
    if (wanted("connections")) {
        connections(rows, server);
    }
    print(rows);
    std::fflush(stderr);
    // Background tasks (the application's server and client) are left to end with the process.
    std::_Exit(0);
}
