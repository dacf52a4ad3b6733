// Outside clients of the built-in server while seven greedy peers browse: each peer keeps 8
// Browse requests of 10,000 x BaseObjectType (no reference limit) in flight and sends one more
// after each answer. The server runs on an 8-thread pool with one thread kept for the
// application, with the default limits, as the application runs it. Measured: a Read(16) of a
// client connected before the flood (median of its reads), and a new client's connect, session
// and Read(16). Every wait is bounded (10 s per answer), the flood by time.
//
//   turns_bench [seconds of flood, default 20]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "qv_test/raw_client.hpp"
#include "qv_test/running_server.hpp"

namespace {

using namespace uastack;
using server::testing::RawClient;
using server::testing::RunningServer;
using Clock = std::chrono::steady_clock;

constexpr int kPeers = 7;
constexpr int kInFlight = 8;
constexpr std::size_t kNodesPerBrowse = 10000;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<ReadValueId> sixteen_items(std::uint16_t ns) {
    std::vector<ReadValueId> items(16);
    for (auto& item : items) {
        item.node_id = NodeId::string(ns, "Temperature");
        item.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
    }
    return items;
}

std::vector<std::uint8_t> greedy_browse(RawClient& client) {
    std::vector<std::uint8_t> bytes;
    for (const auto& chunk :
         client.message_chunks(server::testing::greedy_browse_request(client, kNodesPerBrowse))) {
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    }
    return bytes;
}

struct Figures {
    std::vector<double> reads;  // ms, answered ones
    int unanswered_reads = 0;
    std::vector<double> newcomers;  // ms, connect to read done
    int failed_newcomers = 0;
};

double median(std::vector<double> values) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void print(const char* what, const Figures& f) {
    std::printf(
        "%-34s Read(16) median %9.2f ms over %3zu (%d unanswered in 10 s); new client "
        "connect+session+read median %9.2f ms, max %9.2f ms over %zu (%d failed)\n",
        what, median(f.reads), f.reads.size(), f.unanswered_reads, median(f.newcomers),
        f.newcomers.empty() ? -1.0 : *std::max_element(f.newcomers.begin(), f.newcomers.end()),
        f.newcomers.size(), f.failed_newcomers);
    std::fflush(stdout);
}

// Reads of the earlier client and new clients, by turns, until `until`.
Figures measure(RunningServer& server, RawClient& before, Clock::time_point until, int rounds) {
    Figures f;
    const auto items = sixteen_items(server.ns());
    for (int round = 0; round < rounds && Clock::now() < until; ++round) {
        for (int i = 0; i < 5; ++i) {
            auto start = Clock::now();
            if (before.read(items)) {
                f.reads.push_back(ms_since(start));
            } else {
                ++f.unanswered_reads;
                return f;  // the connection's answers are out of step now
            }
        }
        auto start = Clock::now();
        RawClient newcomer(server.port());
        if (newcomer.connect_session() && newcomer.read(items)) {
            f.newcomers.push_back(ms_since(start));
        } else {
            ++f.failed_newcomers;
        }
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    RunningServer server(server::testing::interop_settings(), 8,
                         server::testing::Reserve::OneThread);
    if (!server.error().empty()) {
        std::fprintf(stderr, "turns_bench: %s\n", server.error().c_str());
        return 1;
    }
    RawClient before(server.port());
    if (!before.connect_session()) {
        std::fprintf(stderr, "turns_bench: the first client gets no session\n");
        return 1;
    }
    print("quiet server", measure(server, before, Clock::now() + std::chrono::seconds(5), 10));

    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::vector<std::thread> peers;
    for (int p = 0; p < kPeers; ++p) {
        peers.emplace_back([&] {
            RawClient peer(server.port());
            if (!peer.connect_session()) {
                return;
            }
            for (int i = 0; i < kInFlight; ++i) {
                peer.send_raw(greedy_browse(peer));
            }
            while (!stop.load()) {
                if (!peer.read_answer() && !peer.last_abort()) {
                    return;
                }
                answers.fetch_add(1);
                peer.send_raw(greedy_browse(peer));
            }
        });
    }
    // The flood is on once the peers' requests are in.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto flood_start = Clock::now();
    Figures flooded = measure(server, before, flood_start + std::chrono::seconds(seconds), 1000);
    char what[64];
    std::snprintf(what, sizeof what, "%d peers x %d Browse(%zu)", kPeers, kInFlight,
                  kNodesPerBrowse);
    print(what, flooded);
    std::printf("greedy answers meanwhile: %d in %.1f s; peer memory peak %.1f MiB\n",
                answers.load(), ms_since(flood_start) / 1000,
                static_cast<double>(server.handle().peer_memory_peak()) / (1 << 20));
    stop = true;
    server.stop();
    for (auto& peer : peers) {
        peer.join();
    }
    return 0;
}
