#pragma once

// Helpers for the session tests: running tasks on a pool and making sessions.

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "runtime/executor.hpp"
#include "runtime/timeout.hpp"
#include "uastack/client/client.hpp"
#include "uastack/node_ids.hpp"
#include "uastack/status_codes.hpp"

namespace uastack_test {

using namespace std::chrono_literals;
using runtime::Task;
using namespace uastack;
using namespace uastack::client;

// Runs `task` on `pool` and waits for it on the test thread (never longer than `limit`).
template <class T>
T run_on(runtime::ThreadPool& pool, Task<T> task, std::chrono::seconds limit = 60s) {
    auto result = std::make_shared<std::promise<T>>();
    auto future = result->get_future();
    runtime::spawn(pool.executor(),
                   [](Task<T> t, std::shared_ptr<std::promise<T>> out) -> Task<void> {
                       out->set_value(co_await std::move(t));
                   }(std::move(task), result));
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "task did not finish in time";
        std::abort();  // a hang is a failure of its own; leave no task behind
    }
    return future.get();
}

inline std::string test_pki_dir() {
    return (std::filesystem::temp_directory_path() /
            ("uastack-client-test-pki-" + std::to_string(::getpid())))
        .string();
}

inline ClientSettings test_settings() {
    ClientSettings settings;
    settings.application_name = "Quorvane Test Client";
    settings.application_uri = "urn:quorvane-test-client";
    settings.pki_dir = test_pki_dir();
    settings.create_sample_keypair = false;
    settings.trust_server_certs = true;
    settings.session_retry_limit = 0;
    settings.request_timeout = 5s;
    return settings;
}

inline ReadValueId value_of(NodeId node) {
    ReadValueId item;
    item.node_id = std::move(node);
    item.attribute_id = static_cast<uint32_t>(AttributeId::Value);
    return item;
}

inline WriteValue write_of(NodeId node, Variant value) {
    WriteValue item;
    item.node_id = std::move(node);
    item.attribute_id = static_cast<uint32_t>(AttributeId::Value);
    item.value.value = std::move(value);
    return item;
}

inline BrowseDescription variables_below_objects() {
    BrowseDescription d;
    d.node_id = NodeId::numeric(id::ObjectsFolder);
    d.browse_direction = BrowseDirection::Forward;
    d.reference_type_id = NodeId::numeric(id::HierarchicalReferences);
    d.include_subtypes = true;
    d.node_class_mask = static_cast<uint32_t>(NodeClass::Variable);
    d.result_mask = 63;
    return d;
}

// A session with its event loop spawned on `pool`.
struct RunningSession {
    std::shared_ptr<Session> session;
    runtime::TaskHandle loop;
};

inline RunningSession start_session(runtime::ThreadPool& pool, const Client& client,
                                    const std::string& url, Identity identity) {
    auto made = client.new_session(EndpointSpec{url}, std::move(identity));
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    if (!made.ok()) {
        return {};
    }
    RunningSession running{made->session, {}};
    running.loop = runtime::spawn_with_handle(pool.executor(), std::move(made->event_loop));
    return running;
}

// Waits (on the test thread) until the event loop has finished; false after `limit`.
inline bool loop_ends_within(const runtime::TaskHandle& loop, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!loop.finished()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace uastack_test
