// Requests per second of a Read of sixteen Double variables against our server: sequential on
// one connection, in parallel on eight, and the same Read issued by node-opcua's client.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "raw_client.hpp"
#include "running_server.hpp"

namespace {

using uastack::server::testing::RawClient;
using uastack::server::testing::RunningServer;

// One server shared by every benchmark and thread, built on the first call. Initialisation of a
// function-local static happens once, even when eight threads call this at the same time.
RunningServer& shared_server() {
    static RunningServer server(uastack::server::testing::interop_settings(), 4);
    return server;
}

// Builds sixteen Value reads of Bench0 to Bench15 in the shared server's namespace.
std::vector<uastack::ReadValueId> sixteen_doubles() {
    std::vector<uastack::ReadValueId> items;
    for (int i = 0; i < 16; ++i) {
        uastack::ReadValueId item;
        item.node_id = uastack::NodeId::string(shared_server().ns(), "Bench" + std::to_string(i));
        item.attribute_id = static_cast<std::uint32_t>(uastack::AttributeId::Value);
        items.push_back(item);
    }
    return items;
}

// One connection per benchmark thread; with Threads(8) that is eight parallel connections.
void BM_Read16(benchmark::State& state) {
    // Each benchmark thread opens its own connection and session, so no client is shared between
    // threads.
    RawClient client(shared_server().port());
    if (!client.connect_session()) {
        state.SkipWithError("no session");
        return;
    }
    auto items = sixteen_doubles();
    for (auto _ : state) {
        auto values = client.read(items);
        // A failed read, or one returning other than 16 values, marks this thread skipped and
        // stops its loop.
        if (!values || values->size() != 16) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(values);
    }
    // kIsRate divides the iteration count by the elapsed time, giving reads per second.
    state.counters["requests_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Read16)->Name("uastack_client_raw/Read16/connections:1")->Threads(1)->UseRealTime();
BENCHMARK(BM_Read16)->Name("uastack_client_raw/Read16/connections:8")->Threads(8)->UseRealTime();

// node-opcua's client against the same server; the script measures and reports its own rate.
void BM_NodeOpcuaRead16(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    // Splits 2000 reads across the clients: 2000 each for one client, 250 each for eight.
    const int per_client = 2000 / clients;
    double rate = 0;
    for (auto _ : state) {
        // QV_INTEROP_DIR is joined by literal concatenation, so it must expand to a string
        // literal.
        std::string command = "cd " QV_INTEROP_DIR " && node server/bench_read.js " +
                              std::to_string(shared_server().port()) + " " +
                              std::to_string(shared_server().ns()) + " " +
                              std::to_string(per_client) + " " + std::to_string(clients);
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            state.SkipWithError("cannot start node");
            return;
        }
        std::string output;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        // A non-zero exit status skips the benchmark and reports the script's full output.
        if (pclose(pipe) != 0) {
            state.SkipWithError(("node-opcua run failed: " + output).c_str());
            return;
        }
        auto key = output.find("\"requests_per_second\":");
        if (key == std::string::npos) {
            state.SkipWithError("no rate in node-opcua's output");
            return;
        }
        // 22 is the length of the text "requests_per_second": including its quotes and colon, so
        // the number begins right after it. stod skips leading spaces and throws if no number
        // follows.
        rate = std::stod(output.substr(key + 22));
    }
    state.counters["requests_per_second"] = rate;
}
BENCHMARK(BM_NodeOpcuaRead16)
    ->Name("node_opcua_client/Read16/connections")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
