// The program ends cleanly while a client browses its built-in server: nothing still runs on the
// pool while the static objects are destroyed. Under the sanitizer builds such a race is reported
// on standard error (ThreadSanitizer finds it every time). It also ends at once: the server's stop
// frees its port, and the exit takes no longer than that stop.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
#include <utility>

#include "qv_test/raw_client.hpp"
#include "qv_test/sockets.hpp"
#include "qv_test/wait.hpp"
#include "uastack/node_ids.hpp"

namespace {

using uastack::server::testing::RawClient;

// Far above how long the stop and the exit take (well under a second), and below the 5 s the exit
// gives a stop that does not end.
constexpr auto exit_bound = std::chrono::seconds(4);

// Whether a new server could listen on `port` on every interface, as a restarted program would.
bool port_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A Browse of the Objects folder `times` over, with every result field (the type definitions
// included).
uastack::BrowseRequest objects_browse(RawClient& client, std::size_t times) {
    uastack::BrowseRequest request;
    request.request_header = client.header();
    uastack::BrowseDescription objects;
    objects.node_id = uastack::NodeId::numeric(uastack::id::ObjectsFolder);
    objects.browse_direction = uastack::BrowseDirection::Forward;
    objects.include_subtypes = true;
    objects.result_mask = 0x3F;
    request.nodes_to_browse.assign(times, objects);
    return request;
}

bool browse_objects(RawClient& client) {
    auto response = client.call(objects_browse(client, 1));
    return response && std::holds_alternative<uastack::BrowseResponse>(*response);
}

// The exit probe on `port`, its standard error kept in a file, and a client of its server.
class ExitProbe {
  public:
    ExitProbe(std::uint16_t port, const std::string& options)
        : errors_(std::filesystem::temp_directory_path() /
                  ("quorvane-exit-" + std::to_string(::getpid()) + "-" + std::to_string(port) +
                   ".err")) {
        const std::string command = std::string("timeout -k 5 60 '") + QV_EXIT_PROBE + "' " +
                                    std::to_string(port) + options + " >/dev/null 2>'" +
                                    errors_.string() + "'";
        input_ = popen(command.c_str(), "w");
        connected = input_ != nullptr && qv_test::eventually(
                                             [&] {
                                                 client.emplace(port);
                                                 return client->connect_session();
                                             },
                                             qv_test::default_limit, std::chrono::milliseconds(50));
    }

    // Ends the probe's input and waits for it: it exits 0 and its standard error names no
    // sanitizer report.
    void expect_clean_exit() {
        ASSERT_NE(input_, nullptr);
        const int status = pclose(std::exchange(input_, nullptr));
        std::ifstream in(errors_);
        std::stringstream text;
        text << in.rdbuf();
        std::filesystem::remove(errors_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        for (const char* report :
             {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error"}) {
            EXPECT_EQ(text.str().find(report), std::string::npos) << text.str();
        }
    }

    std::optional<RawClient> client;
    bool connected = false;

  private:
    std::filesystem::path errors_;
    FILE* input_ = nullptr;
};

TEST(Exit, EndsCleanlyWhileAClientBrowses) {
    const auto port = qv_test::unused_port();
    ASSERT_NE(port, 0);
    ExitProbe probe(port, "");
    auto& client = probe.client;
    const bool connected = probe.connected;
    std::atomic<int> browses{0};
    std::thread browsing([&] {
        while (connected && browse_objects(*client)) {
            ++browses;
        }
    });
    EXPECT_TRUE(connected);
    EXPECT_TRUE(qv_test::eventually([&] { return browses.load() >= 20; }, qv_test::default_limit));

    EXPECT_FALSE(port_free(port)) << "the server listens";

    // Its input ends: the probe exits while the client still browses.
    using clock = std::chrono::steady_clock;
    const auto exit_begins = clock::now();
    constexpr auto watch_limit = std::chrono::seconds(20);
    std::optional<clock::duration> until_free;
    std::thread watching([&] {
        if (qv_test::eventually([&] { return port_free(port); }, watch_limit)) {
            until_free = clock::now() - exit_begins;
        }
    });
    probe.expect_clean_exit();
    const auto until_exit = clock::now() - exit_begins;
    watching.join();
    browsing.join();
    // Not freed within the watch counts as freed at its end.
    const auto freed = until_free.value_or(watch_limit);
    EXPECT_LT(freed, exit_bound) << "the port was freed only after "
                                 << std::chrono::duration<double>(freed).count() << " s";
    EXPECT_LT(until_exit, exit_bound)
        << "the exit took " << std::chrono::duration<double>(until_exit).count() << " s";
}

// A test program that stops the server by its command and leaves main without joining the
// pool, while a long Browse of the type definitions is still being served: nothing the Browse
// reads is destroyed under it.
TEST(Exit, LeavingMainWhileABrowseIsServedDestroysNothingItReads) {
    const auto port = qv_test::unused_port();
    ASSERT_NE(port, 0);
    ExitProbe probe(port, " --stop-only");
    auto& client = probe.client;
    EXPECT_TRUE(probe.connected);
    if (probe.connected) {
        for (const auto& chunk : client->message_chunks(objects_browse(*client, 10000))) {
            EXPECT_TRUE(client->send_raw(chunk));
        }
    }
    probe.expect_clean_exit();
}

}  // namespace
