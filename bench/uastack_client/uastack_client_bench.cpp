// Round-trip times of our client. Each figure is measured inside the task that does the round
// trip (manual time), so the hand-over between the benchmark thread and the pool is left out.
//   ReadSixteen/OurServer   Read of 16 variables, our client -> our server
//   TcpEcho                 512 bytes there and back over a plain loopback TCP connection
//   ReadSixteen/NodeOpcua   the same Read, our client -> node-opcua's server
// After the runs, the ratios are printed, and node-opcua's own client is timed against the same
// node-opcua server for comparison.

#include <benchmark/benchmark.h>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <future>
#include <map>
#include <memory>

#include "test_servers.hpp"
#include "uastack/client/client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace uastack;
using namespace uastack::client;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Holds one mean in microseconds per benchmark, under a fixed key, for main to read after all
// runs. A benchmark that was skipped or filtered out leaves no key, and main then reads -1 for it.
std::map<std::string, double> g_mean_us;

// Four threads, created on first call and never deleted. Tasks still running on the pool at exit,
// such as session event loops and the echo server, are not torn down by static destructors.
runtime::ThreadPool& pool() {
    static runtime::ThreadPool* p = new runtime::ThreadPool(4);
    return *p;
}

// Runs a round trip on the pool and yields its duration as measured there.
template <class Step>
double timed_on_pool(Step step) {
    // The coroutine holds a reference to this promise. The get() at the end blocks until set_value
    // has run, which keeps the promise alive for as long as the coroutine needs it.
    std::promise<double> elapsed;
    // The step is passed as a coroutine parameter rather than captured. This moves it into the
    // coroutine frame, because a lambda's captures would dangle once the temporary lambda object
    // is gone.
    runtime::spawn(pool().executor(), [](Step s, std::promise<double>& out) -> runtime::Task<void> {
        // The clock starts inside the task on a pool thread. So the delay before the pool picks
        // the task up is excluded, and only the step itself is measured.
        const auto start = Clock::now();
        co_await s();
        out.set_value(std::chrono::duration<double>(Clock::now() - start).count());
    }(std::move(step), elapsed));
    return elapsed.get_future().get();
}

struct ConnectedClient {
    std::shared_ptr<Session> session;
    std::vector<ReadValueId> nodes;
};

// Returns nullptr if building the client, creating the session or waiting for the connection
// fails. Otherwise it returns the session together with sixteen read items.
std::unique_ptr<ConnectedClient> connect_to(const uastack_test::TestServer& server) {
    ClientSettings settings;
    settings.application_name = "Bench Client";
    settings.application_uri = "urn:quorvane-bench-client";
    settings.pki_dir = "/tmp/uastack-client-bench-pki";
    settings.create_sample_keypair = false;
    settings.trust_server_certs = true;
    settings.session_retry_limit = 0;
    auto client = Client::build(settings);
    if (!client) {
        return nullptr;
    }
    auto made = client->new_session(EndpointSpec{server.url()}, Identity::anonymous());
    if (!made) {
        return nullptr;
    }
    auto connected = std::make_unique<ConnectedClient>();
    connected->session = made->session;
    // The session's event loop is started on the pool before the task that waits for the
    // connection is spawned.
    runtime::spawn(pool().executor(), std::move(made->event_loop));
    std::promise<bool> up;
    // Uses the same parameter-passing pattern as timed_on_pool. The calling thread blocks until
    // the connection wait reports true or false.
    runtime::spawn(pool().executor(),
                   [](std::shared_ptr<Session> s, std::promise<bool>& out) -> runtime::Task<void> {
                       out.set_value(co_await s->wait_for_connection());
                   }(connected->session, up));
    if (!up.get_future().get()) {
        return nullptr;
    }
    // Builds items for nodes Bench0 to Bench15 in the server's test namespace, each reading the
    // Value attribute.
    for (int i = 0; i < 16; ++i) {
        ReadValueId item;
        item.node_id = NodeId::string(server.test_namespace(), "Bench" + std::to_string(i));
        item.attribute_id = static_cast<uint32_t>(AttributeId::Value);
        connected->nodes.push_back(item);
    }
    return connected;
}

void read_sixteen(benchmark::State& state, uastack_test::TestServer& server, const char* key) {
    auto client = connect_to(server);
    if (!client) {
        state.SkipWithError("no session with the server");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        // A failed read, or one with a count other than 16, aborts the whole process. Code running
        // inside the pool task has no access to state, so it cannot skip the benchmark instead.
        const double seconds = timed_on_pool([&client]() -> runtime::Task<void> {
            auto values =
                co_await client->session->read(client->nodes, TimestampsToReturn::Both, 0);
            if (!values || values->size() != 16) {
                std::fprintf(stderr, "read failed\n");
                std::abort();
            }
        });
        state.SetIterationTime(seconds);
        total += seconds;
    }
    // Mean in microseconds per iteration. For example, a total of 0.05 s over 1000 iterations
    // gives 0.05 / 1000 × 1e6 = 50 µs.
    g_mean_us[key] = total / static_cast<double>(state.iterations()) * 1e6;
}

// Starts the server once, on first use, and never deletes it. start() returns an error text that
// is empty on success; any error aborts the process.
uastack_test::OurServer& our_server() {
    static auto* server = [] {
        auto* s = new uastack_test::OurServer();
        if (!s->start().empty()) {
            std::fprintf(stderr, "our server did not start\n");
            std::abort();
        }
        return s;
    }();
    return *server;
}

uastack_test::NodeOpcuaServer& node_server() {
    static auto* server = [] {
        auto* s = new uastack_test::NodeOpcuaServer();
        const std::string error = s->start();
        if (!error.empty()) {
            std::fprintf(stderr, "node-opcua server: %s\n", error.c_str());
            std::abort();
        }
        return s;
    }();
    return *server;
}

void BM_ReadSixteen_OurServer(benchmark::State& state) {
    read_sixteen(state, our_server(), "read_ours");
}
BENCHMARK(BM_ReadSixteen_OurServer)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A plain TCP echo on the loopback: the floor for any request and answer.
void BM_TcpEcho(benchmark::State& state) {
    auto& ex = pool();
    // Port 0 lets the operating system pick a free port, which local_endpoint then reads back for
    // the client.
    tcp::acceptor acceptor(ex.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    // The echo task takes ownership of the acceptor and accepts exactly one connection. It then
    // reads exactly 512 bytes and writes them back, repeating until any error. Because errors are
    // redirected into ec, they end the loop instead of throwing.
    runtime::spawn(ex.executor(), [](tcp::acceptor a) -> runtime::Task<void> {
        boost::system::error_code ec;
        tcp::socket peer =
            co_await a.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        peer.set_option(tcp::no_delay(true), ec);
        std::array<uint8_t, 512> buffer{};
        while (!ec) {
            co_await boost::asio::async_read(
                peer, boost::asio::buffer(buffer),
                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) {
                break;
            }
            co_await boost::asio::async_write(
                peer, boost::asio::buffer(buffer),
                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
    }(std::move(acceptor)));

    // Connects synchronously while the accept runs on the pool. The socket is held in a shared_ptr
    // so each timed lambda copies the pointer rather than the socket.
    auto socket = std::make_shared<tcp::socket>(ex.executor());
    socket->connect({boost::asio::ip::make_address("127.0.0.1"), port});
    socket->set_option(tcp::no_delay(true));
    double total = 0;
    for (auto _ : state) {
        const double seconds = timed_on_pool([socket]() -> runtime::Task<void> {
            // Both buffers are 512 bytes, matching the echo's buffer. async_read completes only
            // once all 512 bytes have come back.
            std::array<uint8_t, 512> out{};
            std::array<uint8_t, 512> in{};
            co_await boost::asio::async_write(*socket, boost::asio::buffer(out),
                                              boost::asio::use_awaitable);
            co_await boost::asio::async_read(*socket, boost::asio::buffer(in),
                                             boost::asio::use_awaitable);
        });
        state.SetIterationTime(seconds);
        total += seconds;
    }
    g_mean_us["echo"] = total / static_cast<double>(state.iterations()) * 1e6;
    // Closing the client socket makes the echo's next read fail, which ends its loop.
    socket->close();
}
BENCHMARK(BM_TcpEcho)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ReadSixteen_NodeOpcua(benchmark::State& state) {
    read_sixteen(state, node_server(), "read_node_server");
}
BENCHMARK(BM_ReadSixteen_NodeOpcua)->UseManualTime()->Unit(benchmark::kMicrosecond);

// node-opcua's client against the same node-opcua server, timed by itself.
double node_client_mean_us() {
    // Runs the interop script against the node-opcua server's URL and namespace. The 2>&1 merges
    // stderr into the output read below.
    const std::string command = std::string("cd ") + QV_INTEROP_DIR +
                                " && node client/bench_client.js " + node_server().url() + " " +
                                std::to_string(node_server().test_namespace()) + " 2000 2>&1";
    FILE* out = popen(command.c_str(), "r");
    if (!out) {
        return -1;
    }
    char line[512];
    double mean = -1;
    while (std::fgets(line, sizeof line, out)) {
        // Lines that do not match leave mean unchanged. The result is therefore the value from the
        // last matching line, or -1 if no line matches or popen fails.
        std::sscanf(line, "MEAN_US %lf", &mean);
    }
    pclose(out);
    return mean;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Looks up a stored mean, returning -1 for a missing key. The > 0 checks below then suppress
    // any ratio that would need that mean.
    auto mean = [](const char* key) {
        auto it = g_mean_us.find(key);
        return it == g_mean_us.end() ? -1.0 : it->second;
    };
    const double ours = mean("read_ours");
    const double echo = mean("echo");
    const double ours_on_node = mean("read_node_server");
    if (ours > 0 && echo > 0) {
        std::printf(
            "Read of 16 (our client -> our server): %.1f us; TCP echo: %.1f us; ratio %.2f\n", ours,
            echo, ours / echo);
    }
    // The node-opcua client is timed only when our client produced a mean on that server, which
    // means the server is already running.
    if (ours_on_node > 0) {
        const double node_client = node_client_mean_us();
        if (node_client > 0) {
            std::printf(
                "Read of 16 on node-opcua's server: our client %.1f us, node-opcua client %.1f us; "
                "ratio %.2f\n",
                ours_on_node, node_client, ours_on_node / node_client);
        }
    }
    return 0;
}
