/*
 * Shared helpers for the client session tests. test_settings builds client settings that keep
 * certificates in a per-process temporary folder and trust server certificates. value_of, write_of
 * and variables_below_objects build Value reads, Value writes and a browse of the Objects folder.
 * start_session opens a session and spawns its event loop on a thread pool. It returns the handle
 * that loop_ends_within later polls, so a test calls start_session first and keeps the returned
 * RunningSession alive while it waits.
 */
#pragma once

// Helpers for the session tests: settings, requests and sessions.

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <string>

#include "qv_test/wait.hpp"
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

using qv_test::run_task;

// The process id in the folder name keeps test processes that run at the same time from sharing
// one certificate folder.
inline std::string test_pki_dir() {
    return (std::filesystem::temp_directory_path() /
            ("uastack-client-test-pki-" + std::to_string(::getpid())))
        .string();
}

// No key pair is made, so the client has no certificate of its own. trust_server_certs is on, so
// server certificates are trusted and the tests do not stall on an unknown one. The 5 s request
// time-out is half the 10 s default that settings_test checks.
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

// Reads the Value attribute of `node`.
inline ReadValueId value_of(NodeId node) {
    ReadValueId item;
    item.node_id = std::move(node);
    item.attribute_id = static_cast<uint32_t>(AttributeId::Value);
    return item;
}

// Writes `value` into the Value attribute of `node`. Only the DataValue's value is set; the status
// and timestamps stay at their defaults.
inline WriteValue write_of(NodeId node, Variant value) {
    WriteValue item;
    item.node_id = std::move(node);
    item.attribute_id = static_cast<uint32_t>(AttributeId::Value);
    item.value.value = std::move(value);
    return item;
}

// Follows hierarchical references and their subtypes forward from the Objects folder, keeping only
// Variable nodes.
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
    // Null when the session could not be made.
    std::shared_ptr<Session> session;
    // Handle to the spawned event loop; default-constructed when the session could not be made.
    runtime::TaskHandle loop;
};

inline RunningSession start_session(runtime::ThreadPool& pool, const Client& client,
                                    const std::string& url, Identity identity) {
    // A failure is recorded with a non-fatal EXPECT, and an empty RunningSession is returned, so
    // callers must check `session` before using it.
    auto made = client.new_session(EndpointSpec{url}, std::move(identity));
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    if (!made.ok()) {
        return {};
    }
    RunningSession running{made->session, {}};
    // The loop task is moved onto the pool's executor, and the handle is kept so a test can tell
    // when the loop has ended.
    running.loop = runtime::spawn_with_handle(pool.executor(), std::move(made->event_loop));
    return running;
}

// Waits (on the test thread) until the event loop has finished; false after `limit`.
inline bool loop_ends_within(const runtime::TaskHandle& loop, std::chrono::milliseconds limit) {
    // Polls finished() until it turns true or `limit` passes.
    return qv_test::eventually([&] { return loop.finished(); }, limit);
}

}  // namespace uastack_test
