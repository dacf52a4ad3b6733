// Times, against the built-in server on a free port, in one run:
//   - server_read_nodes through command_router (address space read, no session),
//   - read_tags of the sixteen default tags through command_router (a Read over the session of
//     the connected client),
//   - a bare stack Read of the same sixteen variables over a session of its own.

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <uastack/client/client.hpp>
#include <zq_opcua/server.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "quorvane/app_state.hpp"
#include "quorvane/command_router.hpp"
#include "qv_test/wait.hpp"

namespace {

using nlohmann::json;

struct Answer {
    bool ok;
    std::string json_text;
};

Answer call(const std::shared_ptr<quorvane::AppState>& state, const std::string& name, json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    quorvane::Invoke invoke{
        name, std::move(args), quorvane::Responder([promise](quorvane::Answer answer) {
            promise->set_value(Answer{answer.ok(), quorvane::compact_json(answer)});
        })};
    if (!quorvane::command_router(state, invoke)) {
        std::fprintf(stderr, "router declined %s\n", name.c_str());
        std::abort();
    }
    qv_test::wait_ready(future, "a command");
    return future.get();
}

Answer must(Answer answer, const char* what) {
    if (!answer.ok) {
        std::fprintf(stderr, "%s failed: %s\n", what, answer.json_text.c_str());
        std::abort();
    }
    return answer;
}

// The built-in server, a connected client in the slot, and a bare session of the stack's own.
struct Setup {
    std::shared_ptr<quorvane::AppState> state = quorvane::AppState::create();
    std::string url;
    json tags = json::array();
    std::shared_ptr<uastack::client::Session> session;
    std::vector<uastack::ReadValueId> read_ids;

    Setup() {
        url =
            json::parse(must(call(state, "server_start", {{"port", 0}}), "server_start").json_text)
                .get<std::string>();
        for (const auto& row : zq_opcua::server::DEFAULT_NODES) {
            tags.push_back(
                {{"node_id", row.node_id}, {"name", row.name}, {"data_type", row.data_type}});
        }
        must(call(state, "connect", {{"config", {{"endpoint_url", url}}}}), "connect");

        uastack::client::ClientSettings settings;
        settings.application_name = "Quorvane Bench";
        settings.application_uri = "urn:quorvane-bench";
        settings.pki_dir = (std::filesystem::temp_directory_path() / "quorvane-bench-pki").string();
        settings.create_sample_keypair = false;
        settings.trust_server_certs = true;
        settings.session_retry_limit = 0;
        auto client = uastack::client::Client::build(settings);
        if (!client) {
            std::fprintf(stderr, "client build failed\n");
            std::abort();
        }
        auto made = client->new_session(uastack::client::EndpointSpec{url},
                                        uastack::client::Identity::anonymous());
        if (!made) {
            std::fprintf(stderr, "new_session failed: %s\n", made.error().c_str());
            std::abort();
        }
        session = made->session;
        runtime::spawn(std::move(made->event_loop));
        if (!qv_test::run_task(session->wait_for_connection())) {
            std::fprintf(stderr, "bare session did not connect\n");
            std::abort();
        }
        const std::uint16_t ns = state->server->server.namespace_index;
        for (const auto& row : zq_opcua::server::DEFAULT_NODES) {
            uastack::ReadValueId id;
            id.node_id = zq_opcua::server::parse_node_id(row.node_id, ns);
            id.attribute_id = 13;  // Value
            read_ids.push_back(std::move(id));
        }
    }
};

Setup& setup() {
    static Setup* instance = new Setup();  // kept until exit: the server runs on detached tasks
    return *instance;
}

void BM_ServerReadNodes(benchmark::State& bench) {
    auto& s = setup();
    for (auto _ : bench) {
        auto answer = call(s.state, "server_read_nodes", json::object());
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_ServerReadNodes)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReadTagsSixteen(benchmark::State& bench) {
    auto& s = setup();
    const json args = {{"tags", s.tags}};
    for (auto _ : bench) {
        auto answer = call(s.state, "read_tags", args);
        if (!answer.ok) {
            bench.SkipWithError(answer.json_text.c_str());
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_ReadTagsSixteen)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareStackReadSixteen(benchmark::State& bench) {
    auto& s = setup();
    for (auto _ : bench) {
        auto result =
            qv_test::run_task(s.session->read(s.read_ids, uastack::TimestampsToReturn::Both, 0));
        if (!result) {
            bench.SkipWithError("bare read failed");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_BareStackReadSixteen)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
