// The client against node-opcua (an independent implementation) and against our own server.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <map>

#include "qv_test/node_process.hpp"
#include "qv_test/sockets.hpp"
#include "session_test_support.hpp"
#include "test_servers.hpp"

namespace uastack_test {
namespace {

// One shared server of each kind for the whole run (node-opcua takes a while to start).
TestServer& shared_server(const std::string& kind) {
    // The map is a function-local static, so every Interop test in the run shares one server per
    // kind. Each server stays alive until the program exits.
    static std::map<std::string, std::unique_ptr<TestServer>> servers;
    // operator[] inserts an empty pointer the first time a kind is asked for, and that empty
    // pointer is what triggers the start below.
    auto& server = servers[kind];
    if (!server) {
        server = make_test_server(kind);
        const std::string error = server->start();
        // A failed start only records a non-fatal failure and the server is still returned.
        // Because the pointer is now set, the start is never retried, and later tests run against
        // that server.
        EXPECT_EQ(error, "") << kind;
    }
    return *server;
}

// A parameterised fixture whose parameter is the server kind, "node-opcua" or "uastack". SetUp
// binds server_ to the shared server of that kind before each test body runs.
class Interop : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override { server_ = &shared_server(GetParam()); }

    // The namespace index is asked from the server, so the same variable name resolves on both
    // servers.
    NodeId var(const char* name) const { return NodeId::string(server_->test_namespace(), name); }

    Client make_client(ClientSettings settings = test_settings()) {
        auto client = Client::build(std::move(settings));
        EXPECT_TRUE(client.ok());
        return std::move(*client);
    }

    TestServer* server_ = nullptr;
    // Each test gets its own four-thread pool. run_task, start_session and loop_ends_within all
    // run their work on it.
    runtime::ThreadPool pool_{4};
};

TEST_P(Interop, AnonymousSessionBrowsesTheObjectsFolderAndReadsSeveralValues) {
    Client client = make_client();
    // start_session returns the session handle together with its running event loop. The tests use
    // both: the session for calls, the loop to check that it ends.
    auto running = start_session(pool_, client, server_->url(), Identity::anonymous());
    ASSERT_TRUE(run_task(pool_, running.session->wait_for_connection()));
    EXPECT_EQ(running.session->state(), SessionState::Connected);

    auto browsed = run_task(pool_, running.session->browse({variables_below_objects()}, 1000));
    ASSERT_TRUE(browsed.ok()) << browsed.error().name();
    // One browse description was sent, so exactly one result is expected.
    ASSERT_EQ(browsed->size(), 1u);
    std::vector<std::string> names;
    for (const auto& reference : (*browsed)[0].references) {
        names.push_back(reference.browse_name.name.str());
        EXPECT_EQ(reference.node_class, NodeClass::Variable);
    }
    // Only membership is checked, not order or count, so extra variables on either server do not
    // fail the test.
    for (const char* expected : {"Temperature", "Counter", "Label", "ReadOnly", "Bench15"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    }
    // Folders are not variables, and what sits inside a folder is not listed.
    for (const char* absent : {"Plant", "Pressure", "Server"}) {
        EXPECT_EQ(std::find(names.begin(), names.end(), absent), names.end()) << absent;
    }

    // Five reads go in one request, and the results come back in the same order. The unknown node
    // fails alone without failing the whole call.
    auto read = run_task(
        pool_, running.session->read(
                   {value_of(var("Temperature")), value_of(var("Counter")), value_of(var("Label")),
                    value_of(var("NoSuchNode")), value_of(var("Pressure"))},
                   TimestampsToReturn::Both, 0));
    ASSERT_TRUE(read.ok()) << read.error().name();
    ASSERT_EQ(read->size(), 5u);
    const auto& values = *read;
    ASSERT_TRUE(values[0].value);
    EXPECT_EQ(*values[0].value, Variant(21.5));
    EXPECT_EQ(*values[1].value, Variant(int32_t{7}));
    EXPECT_EQ(*values[2].value, Variant("hello"));
    // value_or(StatusCode{}) turns a missing status into a default code, so the comparison fails
    // cleanly instead of dereferencing an empty optional.
    EXPECT_EQ(values[3].status.value_or(StatusCode{}), status::BadNodeIdUnknown);
    // Pressure was absent from the browse because it sits inside a folder, yet it can still be
    // read directly by its id.
    EXPECT_EQ(*values[4].value, Variant(1.25));
    // Both timestamps were requested, but either one is accepted, since a server may fill only one
    // of them.
    EXPECT_TRUE(values[0].source_timestamp || values[0].server_timestamp);
}

TEST_P(Interop, WritesAreAcceptedOrRefusedPerValue) {
    Client client = make_client();
    auto running = start_session(pool_, client, server_->url(), Identity::anonymous());
    ASSERT_TRUE(run_task(pool_, running.session->wait_for_connection()));

    // Each write gets its own status, and the call as a whole succeeds even when some values are
    // refused.
    auto written = run_task(pool_, running.session->write({
                                       write_of(var("Label"), Variant("written")),
                                       write_of(var("ReadOnly"), Variant(1.0)),
                                       write_of(var("Counter"), Variant(2.5)),  // wrong type
                                       write_of(var("NoSuchNode"), Variant(1.0)),
                                   }));
    ASSERT_TRUE(written.ok()) << written.error().name();
    ASSERT_EQ(written->size(), 4u);
    EXPECT_EQ((*written)[0], status::Good);
    // Only "bad" is required for the read-only and wrong-type writes, because the exact code may
    // differ between the two servers.
    EXPECT_TRUE((*written)[1].is_bad()) << (*written)[1].name();
    EXPECT_TRUE((*written)[2].is_bad()) << (*written)[2].name();
    EXPECT_EQ((*written)[3], status::BadNodeIdUnknown);

    // Reading the value back proves that the Good status actually changed the value.
    auto read = run_task(
        pool_, running.session->read({value_of(var("Label"))}, TimestampsToReturn::Neither, 0));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*(*read)[0].value, Variant("written"));
    // Label is put back to "hello" because the server is shared, and the browse-and-read test
    // expects that value.
    auto restored =
        run_task(pool_, running.session->write({write_of(var("Label"), Variant("hello"))}));
    ASSERT_TRUE(restored.ok());
}

TEST_P(Interop, UserNameSessionsNeedTheRightPassword) {
    Client client = make_client();
    struct Case {
        const char* user;
        const char* password;
        bool connects;
    };
    // One client serves every case. The cases cover the right password, a wrong password, an
    // unknown user, and an empty name and password.
    for (const Case& c : {Case{"user1", "pass1", true}, Case{"user1", "wrong", false},
                          Case{"nobody", "pass1", false}, Case{"", "", false}}) {
        // Counted before connecting, so a refused attempt can be shown to leave no session behind
        // on the server.
        const long sessions_before = server_->session_count();
        auto running =
            start_session(pool_, client, server_->url(), Identity::user_name(c.user, c.password));
        EXPECT_EQ(run_task(pool_, running.session->wait_for_connection()), c.connects)
            << c.user << "/" << c.password;
        if (c.connects) {
            auto read = run_task(pool_, running.session->read({value_of(var("Counter"))},
                                                              TimestampsToReturn::Neither, 0));
            EXPECT_TRUE(read.ok());
        } else {
            EXPECT_EQ(running.session->state(), SessionState::Ended);
            EXPECT_TRUE(running.session->last_error().is_bad());
            // A refused identity is not retried, the loop ends, and the session that was
            // created for it is closed rather than left to the server's time-out.
            EXPECT_TRUE(loop_ends_within(running.loop, 5000ms));
            // The comparison runs only when the server reports a non-negative count.
            if (server_->session_count() >= 0) {
                EXPECT_EQ(server_->session_count(), sessions_before);
            }
        }
        // Releasing the only handle must end the loop in the connected case too, so each case
        // starts from a clean state.
        running.session.reset();
        EXPECT_TRUE(loop_ends_within(running.loop, 5000ms));
    }
}

// The pki directory gets a suffix per server kind, so the two parameterised runs never see each
// other's files.
TEST_P(Interop, AServerCertificateIsRecordedAsTrustedOrRefused) {
    // node-opcua sends a certificate; our server (security None only) sends none.
    const long expected_files = GetParam() == "node-opcua" ? 1 : 0;
    ClientSettings settings = test_settings();
    settings.pki_dir += "-trust-" + GetParam();
    // The directory is cleared first, so the file count below reflects only this connection.
    std::filesystem::remove_all(settings.pki_dir);
    Client client = make_client(settings);
    auto running = start_session(pool_, client, server_->url(), Identity::anonymous());
    ASSERT_TRUE(run_task(pool_, running.session->wait_for_connection()));
    const auto trusted = std::filesystem::path(settings.pki_dir) / "trusted";
    // std::distance over a directory_iterator counts the entries in the trusted folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(trusted), {}), expected_files);

    // Without trust, a certificate the folder does not know is refused and recorded as such.
    settings.pki_dir += "-strict";
    std::filesystem::remove_all(settings.pki_dir);
    settings.trust_server_certs = false;
    Client strict = make_client(settings);
    auto second = start_session(pool_, strict, server_->url(), Identity::anonymous());
    const bool connected = run_task(pool_, second.session->wait_for_connection());
    // With trust turned off, the connection succeeds only against a server that sends no
    // certificate.
    EXPECT_EQ(connected, expected_files == 0);
    if (!connected) {
        EXPECT_EQ(second.session->last_error(), status::BadCertificateUntrusted);
    }
    const auto rejected = std::filesystem::path(settings.pki_dir) / "rejected";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(rejected), {}), expected_files);
    std::filesystem::remove_all(std::filesystem::path(settings.pki_dir));
}

// Checks that releasing the handle is enough to close the session, without any explicit close
// call.
TEST_P(Interop, ReleasingTheLastHandleClosesTheSessionAndEndsTheLoop) {
    Client client = make_client();
    auto running = start_session(pool_, client, server_->url(), Identity::anonymous());
    ASSERT_TRUE(run_task(pool_, running.session->wait_for_connection()));
    const long sessions = server_->session_count();
    // A weak_ptr observes the session without keeping it alive.
    std::weak_ptr<Session> watch = running.session;
    running.session.reset();
    // Expired right after reset means the running loop held no strong reference of its own.
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(loop_ends_within(running.loop, 5000ms));
    // The check runs only when the server reports a count.
    if (sessions >= 0) {
        // The server saw CloseSession (it would otherwise keep the session until its time-out).
        EXPECT_EQ(server_->session_count(), sessions - 1);
    }
}

TEST_P(Interop, IdleSessionsAreKeptAliveAndTheChannelTokenIsRenewed) {
    ClientSettings settings = test_settings();
    // Both time-outs are set to 2 s, so the 5 s sleep below covers more than two of each. Staying
    // Connected shows keep-alives and token renewals happened without any user call.
    settings.session_timeout = 2000ms;
    settings.channel_lifetime = 2000ms;
    Client client = make_client(settings);
    auto running = start_session(pool_, client, server_->url(), Identity::anonymous());
    ASSERT_TRUE(run_task(pool_, running.session->wait_for_connection()));
    std::this_thread::sleep_for(5000ms);  // longer than both the session time-out and lifetime
    EXPECT_EQ(running.session->state(), SessionState::Connected);
    auto read = run_task(
        pool_, running.session->read({value_of(var("Counter"))}, TimestampsToReturn::Neither, 0));
    EXPECT_TRUE(read.ok()) << read.error().name();
}

TEST_P(Interop, AKilledServerFailsTheNextCallWithinTheTimeOutAndEndsTheLoop) {
    // A server of its own is used so that killing it leaves the shared server untouched for later
    // tests.
    auto doomed = make_test_server(GetParam());
    ASSERT_EQ(doomed->start(), "");
    ClientSettings settings = test_settings();
    // A 3 s time-out against a 4 s limit below leaves one second of margin for the failure to
    // arrive.
    settings.request_timeout = 3s;
    Client client = make_client(settings);
    auto running = start_session(pool_, client, doomed->url(), Identity::anonymous());
    ASSERT_TRUE(run_task(pool_, running.session->wait_for_connection()));
    // The first read proves the path works, so the later failure can only come from the kill.
    ASSERT_TRUE(run_task(pool_, running.session->read({value_of(var("Counter"))},
                                                      TimestampsToReturn::Neither, 0))
                    .ok());

    doomed->kill_now();
    const auto killed = std::chrono::steady_clock::now();
    auto read = run_task(
        pool_, running.session->read({value_of(var("Counter"))}, TimestampsToReturn::Neither, 0));
    ASSERT_FALSE(read.ok());
    EXPECT_LE(std::chrono::steady_clock::now() - killed, 4s);
    // Which of the three codes appears depends on whether the closed socket or the session ending
    // is noticed first.
    EXPECT_TRUE(read.error() == status::BadConnectionClosed ||
                read.error() == status::BadSessionClosed || read.error() == status::BadNotConnected)
        << read.error().name();
    EXPECT_TRUE(loop_ends_within(running.loop, 5000ms));
    EXPECT_EQ(running.session->state(), SessionState::Ended);
}

// A non-interop test with its own client and a pool of two threads.
TEST(Session, AServerThatIsNotListeningFailsAtOnceNotAfterTheTimeOut) {
    ClientSettings settings = test_settings();
    // The time-out is 30 s, so finishing in under 10 s shows the refused connection ends the
    // session directly rather than through waiting.
    settings.request_timeout = 30s;
    runtime::ThreadPool pool_(2);
    Client client = std::move(*Client::build(settings));
    const std::string url =
        "opc.tcp://127.0.0.1:" + std::to_string(qv_test::unused_port()) + "/test";
    const auto started = std::chrono::steady_clock::now();
    auto running = start_session(pool_, client, url, Identity::anonymous());
    EXPECT_FALSE(run_task(pool_, running.session->wait_for_connection()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(running.session->state(), SessionState::Ended);
    EXPECT_EQ(running.session->last_error(), status::BadConnectionRejected)
        << running.session->last_error().name();
    EXPECT_TRUE(loop_ends_within(running.loop, 5000ms));

    // With no server the namespace index is fixed at 1. Once the session has Ended, calls return
    // BadSessionClosed, not BadNotConnected.
    auto read = run_task(pool_, running.session->read({value_of(NodeId::string(1, "Counter"))},
                                                      TimestampsToReturn::Neither, 0));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), status::BadSessionClosed);
}

TEST(Session, AServerThatStopsAnsweringFailsCallsWithBadTimeout) {
    // This uses the qv_test node server helper, started with the argument "0".
    qv_test::NodeServer frozen("client/server.js", {"0"});
    ASSERT_EQ(frozen.error(), "");
    runtime::ThreadPool pool_(2);
    ClientSettings settings = test_settings();
    settings.request_timeout = 1500ms;
    Client client = std::move(*Client::build(settings));
    auto running = start_session(pool_, client, frozen.url("/test"), Identity::anonymous());
    ASSERT_TRUE(run_task(pool_, running.session->wait_for_connection()));

    frozen.process().pause();
    auto read = run_task(pool_, running.session->read({value_of(NodeId::string(1, "Counter"))},
                                                      TimestampsToReturn::Neither, 0));
    // The server is thawed before any assertion, so a failing ASSERT cannot leave the process
    // stopped for its destructor.
    frozen.process().resume();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), status::BadTimeout);
    running.session.reset();
    EXPECT_TRUE(loop_ends_within(running.loop, 5000ms));
}

TEST(Session, WithRetriesASessionWaitsForItsServerAndComesBackAfterALoss) {
    runtime::ThreadPool pool_(2);
    ClientSettings settings = test_settings();
    // 20 retries 100 ms apart allow about 2 s of refused attempts before the session gives up.
    // That is enough for the server to be started below.
    settings.session_retry_limit = 20;
    settings.retry_delay = 100ms;
    Client client = std::move(*Client::build(settings));
    // The port is chosen up front, so the session dials it before anything listens, and both
    // servers later bind the same port.
    const uint16_t port = qv_test::unused_port();
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port) + "/test";
    auto running = start_session(pool_, client, url, Identity::anonymous());

    // A few refused attempts.
    EXPECT_TRUE(qv_test::eventually(
        [&] { return running.session->last_error() == status::BadConnectionRejected; }, 5s));
    EXPECT_EQ(running.session->state(), SessionState::Connecting);
    auto first = std::make_unique<OurServer>(port);
    ASSERT_EQ(first->start(), "");
    ASSERT_TRUE(run_task(pool_, running.session->wait_for_connection()));
    const NodeId counter = NodeId::string(first->test_namespace(), "Counter");
    EXPECT_TRUE(
        run_task(pool_, running.session->read({value_of(counter)}, TimestampsToReturn::Neither, 0))
            .ok());

    // Destroying the first server drops the connection, and a second one is started on the same
    // port for the retry to find.
    first.reset();  // the server goes away; the session tries again
    auto second = std::make_unique<OurServer>(port);
    ASSERT_EQ(second->start(), "");
    // Connected alone is not trusted: a read must also succeed. The check is polled every 50 ms
    // for up to 5 s.
    const bool reconnected = qv_test::eventually(
        [&] {
            return running.session->state() == SessionState::Connected &&
                   run_task(pool_, running.session->read({value_of(counter)},
                                                         TimestampsToReturn::Neither, 0))
                       .ok();
        },
        5s, 50ms);
    EXPECT_TRUE(reconnected);
    running.session.reset();
    EXPECT_TRUE(loop_ends_within(running.loop, 5000ms));
    // A count of zero on the second server shows that releasing the handle closed the reconnected
    // session there.
    EXPECT_EQ(second->session_count(), 0);
}

// The name generator maps each kind to an identifier-only test name, because gtest does not accept
// the hyphen in "node-opcua".
INSTANTIATE_TEST_SUITE_P(Servers, Interop, ::testing::Values("node-opcua", "uastack"),
                         [](const auto& info) {
                             return info.param == "uastack" ? std::string("OurServer")
                                                            : std::string("NodeOpcua");
                         });

}  // namespace
}  // namespace uastack_test
