// How an outside client gets into the server while other peers hold its slots, against the
// server with its default limits (64 connections, 64 sessions), each section on a fresh server:
//   - sessions: the time a new client takes to an activated session while one channel holds
//     every session (ten newcomers in turn, each keeping its session);
//   - channels: the time a new client takes to an activated session past 64 connections that
//     opened a secure channel and idle without a session (ten newcomers in turn);
//   - hosts: the successes out of 30 of a client from 127.0.0.2 while four threads open
//     connections from 127.0.0.1 as fast as they can that send a whole Hello, read the
//     Acknowledge and stall (30 s at most); once at the client's full speed, once with the
//     client pausing 5 ms before each step, as a peer across a slow network would.
// A newcomer that is refused tries again until 10 s have passed; then the section reports that
// nobody got in. With arguments, only the sections named.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness_server.hpp"
#include "hostile_peers.hpp"
#include "qv_test/raw_client.hpp"
#include "qv_test/running_server.hpp"
#include "qv_test/wait.hpp"

namespace {

using bench::fail;
using Clock = std::chrono::steady_clock;
using uastack::server::testing::RawClient;
using uastack::server::testing::RunningServer;

constexpr auto kRetryLimit = std::chrono::seconds(10);
constexpr int kNewcomers = 10;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::unique_ptr<RunningServer> fresh_server() {
    auto server = std::make_unique<RunningServer>();
    if (!server->error().empty()) {
        fail("server: " + server->error());
    }
    return server;
}

// A new client's way to an activated session, tried again while it is refused: the client and
// the milliseconds it took, or nothing within the retry limit.
std::optional<std::pair<std::unique_ptr<RawClient>, double>> newcomer(std::uint16_t port,
                                                                      int& refusals) {
    const auto start = Clock::now();
    while (Clock::now() - start < kRetryLimit) {
        auto client = std::make_unique<RawClient>(port);
        if (client->connect_session()) {
            return std::pair{std::move(client), ms_since(start)};
        }
        ++refusals;
    }
    return std::nullopt;
}

// Ten newcomers in turn, each keeping its session: the median and the slowest time.
void report_newcomers(const char* what, std::uint16_t port) {
    std::vector<std::unique_ptr<RawClient>> kept;
    std::vector<double> times;
    int refusals = 0;
    for (int i = 0; i < kNewcomers; ++i) {
        auto in = newcomer(port, refusals);
        if (!in) {
            std::printf("%-9s no newcomer got a session within %lld s (%d refused tries)\n", what,
                        static_cast<long long>(kRetryLimit.count()), refusals);
            return;
        }
        kept.push_back(std::move(in->first));
        times.push_back(in->second);
    }
    std::sort(times.begin(), times.end());
    std::printf("%-9s %d newcomers: median %.2f ms, slowest %.2f ms to a session (%d refused)\n",
                what, kNewcomers, times[times.size() / 2], times.back(), refusals);
}

void sessions() {
    auto server = fresh_server();
    RawClient hog(server->port());
    if (!hog.hello() || !hog.open_channel()) {
        fail("the hog found no channel");
    }
    const std::size_t limit = uastack::server::ServerLimits{}.max_sessions;
    for (std::size_t i = 0; i < limit; ++i) {
        if (!hog.create_and_activate()) {
            fail("the hog got " + std::to_string(i) + " sessions only");
        }
    }
    report_newcomers("sessions", server->port());
}

void channels() {
    auto server = fresh_server();
    std::vector<std::unique_ptr<RawClient>> idle;
    const std::size_t limit = uastack::server::ServerLimits{}.max_connections;
    for (std::size_t i = 0; i < limit; ++i) {
        idle.push_back(std::make_unique<RawClient>(server->port()));
        if (!idle.back()->hello() || !idle.back()->open_channel()) {
            fail("idle channel " + std::to_string(i) + " did not open");
        }
    }
    report_newcomers("channels", server->port());
}

void hosts(std::chrono::milliseconds pause) {
    constexpr int kTries = 30;
    constexpr auto kRunLimit = std::chrono::seconds(30);
    auto server = fresh_server();
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { bench::stalled_hellos(server->port(), stop, opened); });
    }
    const bool full = qv_test::eventually(
        [&] {
            return server->handle().connection_count() >=
                   uastack::server::ServerLimits{}.max_connections;
        },
        kRetryLimit);
    if (!full) {
        fail("the flood did not fill the slots");
    }
    const auto from = boost::asio::ip::make_address("127.0.0.2");
    const auto start = Clock::now();
    int tries = 0;
    int successes = 0;
    std::vector<double> times;
    while (tries < kTries && Clock::now() - start < kRunLimit) {
        ++tries;
        const auto begun = Clock::now();
        RawClient client(server->port(), from);
        auto step = [&] {
            std::this_thread::sleep_for(pause);
            return true;
        };
        if (step() && client.hello() && step() && client.open_channel() && step() &&
            client.create_and_activate()) {
            ++successes;
            times.push_back(ms_since(begun));
        }
    }
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    std::sort(times.begin(), times.end());
    std::printf(
        "hosts     %d of %d tries from 127.0.0.2 (%lld ms pauses) got a session in %.1f s, "
        "median %.2f ms, under %ld stalled Hellos from 127.0.0.1\n",
        successes, tries, static_cast<long long>(pause.count()), ms_since(start) / 1000.0,
        times.empty() ? 0.0 : times[times.size() / 2], opened.load());
}

}  // namespace

int main(int argc, char** argv) {
    auto wanted = [&](std::string_view section) {
        return argc < 2 || std::find(argv + 1, argv + argc, section) != argv + argc;
    };
    if (wanted("sessions")) {
        sessions();
    }
    if (wanted("channels")) {
        channels();
    }
    if (wanted("hosts")) {
        hosts(std::chrono::milliseconds(0));
        hosts(std::chrono::milliseconds(5));
    }
    return 0;
}
