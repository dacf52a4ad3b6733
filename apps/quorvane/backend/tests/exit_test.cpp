// The program ends cleanly while a client browses its built-in server: nothing still runs on the
// pool while the static objects are destroyed. Under the sanitizer builds such a race is reported
// on standard error (ThreadSanitizer finds it every time).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "qv_test/raw_client.hpp"
#include "qv_test/sockets.hpp"
#include "qv_test/wait.hpp"
#include "uastack/node_ids.hpp"

namespace {

using uastack::server::testing::RawClient;

// Browses the Objects folder with every result field (the type definitions included).
bool browse_objects(RawClient& client) {
    uastack::BrowseRequest request;
    request.request_header = client.header();
    uastack::BrowseDescription objects;
    objects.node_id = uastack::NodeId::numeric(uastack::id::ObjectsFolder);
    objects.browse_direction = uastack::BrowseDirection::Forward;
    objects.include_subtypes = true;
    objects.result_mask = 0x3F;
    request.nodes_to_browse = {objects};
    auto response = client.call(request);
    return response && std::holds_alternative<uastack::BrowseResponse>(*response);
}

TEST(Exit, EndsCleanlyWhileAClientBrowses) {
    const auto port = qv_test::unused_port();
    ASSERT_NE(port, 0);
    const auto errors = std::filesystem::temp_directory_path() /
                        ("quorvane-exit-" + std::to_string(::getpid()) + ".err");
    const std::string command = std::string("timeout -k 5 60 '") + QV_EXIT_PROBE + "' " +
                                std::to_string(port) + " >/dev/null 2>'" + errors.string() + "'";
    FILE* input = popen(command.c_str(), "w");
    ASSERT_NE(input, nullptr);

    std::optional<RawClient> client;
    const bool connected = qv_test::eventually(
        [&] {
            client.emplace(port);
            return client->connect_session();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
    std::atomic<int> browses{0};
    std::thread browsing([&] {
        while (connected && browse_objects(*client)) {
            ++browses;
        }
    });
    EXPECT_TRUE(connected);
    EXPECT_TRUE(
        qv_test::eventually([&] { return browses.load() >= 20; }, std::chrono::seconds(20)));

    // Its input ends: the probe exits while the client still browses.
    const int status = pclose(input);
    browsing.join();
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(errors);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    for (const char* report :
         {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error"}) {
        EXPECT_EQ(text.str().find(report), std::string::npos) << text.str();
    }
}

}  // namespace
