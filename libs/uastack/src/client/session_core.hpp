#pragma once

// The shared state of one session and its event loop. The Session handle, the event loop and
// every call hold it by shared_ptr. All wire work and all channel state live on the session's
// executor: the executor its event loop was spawned on when that runs one handler at a time (a
// strand, or a thread of a pool), else a strand made on it. A call made from a task on that same
// executor runs inline, without a hand-off. The small state other tasks read (state, last error,
// the executor) sits behind a mutex.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "certificate_store.hpp"
#include "runtime/detail/wakeup.hpp"
#include "runtime/executor.hpp"
#include "runtime/result.hpp"
#include "runtime/timeout.hpp"
#include "uastack/client/client.hpp"
#include "uastack/client/session.hpp"
#include "uastack/messages.hpp"
#include "uastack/status_codes.hpp"
#include "uastack/transport/connection.hpp"
#include "uastack/transport/secure_channel.hpp"

namespace uastack::client::detail {

using Executor = boost::asio::any_io_executor;

// An event on the session's executor: fired once, awaited by anyone there.
class Event {
  public:
    explicit Event(const Executor& ex) : timer_(ex, std::chrono::steady_clock::time_point::max()) {}
    void fire() {
        fired_ = true;
        timer_.cancel();
    }
    bool fired() const { return fired_; }
    runtime::Task<void> wait();

  private:
    boost::asio::steady_timer timer_;
    bool fired_ = false;
};

// A request waiting for its answer (lives in the frame of the call that sent it).
struct PendingCall {
    PendingCall(const Executor& ex, runtime::Clock::duration limit) : timer(ex, limit) {}
    boost::asio::steady_timer timer;  // the request time-out; cancelled when the call completes
    uint32_t request_id = 0;
    bool done = false;
    StatusCode failure;  // when done without an answer
    std::optional<AnyMessage> response;
};

// One connection attempt, and while it lasts the connected channel.
struct Channel {
    explicit Channel(const Executor& ex)
        : stop(ex), opened(ex), watchdog(ex), keepalive_timer(ex), renew_timer(ex) {}

    // Ends the channel: closes the connection, fails every waiting call with
    // BadConnectionClosed and stops the helpers. Only the first failure counts.
    void fail(StatusCode why);

    std::shared_ptr<transport::Connection> connection;  // once connected
    transport::ClientSecureChannel secure_channel;
    std::unordered_map<uint32_t, PendingCall*> pending;  // by request handle
    Event stop;    // fired when the channel failed or the session was released
    Event opened;  // fired when the connection is made, or the attempt failed meanwhile
    bool alive = true;
    bool opening = true;  // until the secure channel is open
    StatusCode failure;
    NodeId authentication_token;
    boost::asio::steady_timer watchdog;  // bounds connect, handshake and OpenSecureChannel
    boost::asio::steady_timer keepalive_timer;
    boost::asio::steady_timer renew_timer;
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
  public:
    SessionCore(std::shared_ptr<const ClientSettings> settings, EndpointSpec endpoint,
                Identity identity, std::shared_ptr<CertificateStore> certificates);

    // The event loop. Ends after release() or when the session will not connect (any more).
    static runtime::Task<void> run(std::shared_ptr<SessionCore> self);

    // The last Session handle is gone: close the session and end the event loop.
    void release();

    runtime::Task<bool> wait_for_connection();
    SessionState state() const;
    StatusCode last_error() const;

    // One service call on the connected session, from any executor.
    template <class Response, class Request>
    static runtime::Task<runtime::Result<Response, StatusCode>> call(
        std::shared_ptr<SessionCore> self, Request request);

  private:
    struct Exchange {
        StatusCode status;
        AnyMessage message;
    };
    struct Attempt {
        StatusCode status;
        bool final = false;  // trying again would not help (refused identity, certificate)
    };

    runtime::Task<void> run_on_executor();
    runtime::Task<Attempt> connect_once(std::shared_ptr<Channel> channel);
    runtime::Task<StatusCode> open_channel(std::shared_ptr<Channel> channel);
    runtime::Task<void> close_gracefully(std::shared_ptr<Channel> channel);
    runtime::Task<Exchange> exchange(std::shared_ptr<Channel> channel, transport::MessageType type,
                                     AnyMessage request);
    static runtime::Task<Exchange> exchange_on_session(std::shared_ptr<SessionCore> self,
                                                       AnyMessage request);
    static runtime::Task<void> read_loop(std::shared_ptr<SessionCore> self,
                                         std::shared_ptr<Channel> channel);
    static runtime::Task<void> keep_alive(std::shared_ptr<SessionCore> self,
                                          std::shared_ptr<Channel> channel,
                                          runtime::Clock::duration interval);
    static runtime::Task<void> renew_token(std::shared_ptr<SessionCore> self,
                                           std::shared_ptr<Channel> channel);
    void on_release();
    bool release_requested() const;
    void set_state(SessionState state, StatusCode why);
    std::optional<Executor> connected_executor(StatusCode& why_not) const;

    const std::shared_ptr<const ClientSettings> settings_;
    const EndpointSpec endpoint_;
    const Identity identity_;
    const std::shared_ptr<CertificateStore> certificates_;

    mutable std::mutex mutex_;
    SessionState state_ = SessionState::Connecting;
    StatusCode last_error_;
    bool release_requested_ = false;
    std::optional<Executor> executor_;
    std::vector<runtime::detail::Wakeup> state_waiters_;

    // On the session's executor only.
    std::shared_ptr<Channel> channel_;
    bool connected_ = false;
    uint32_t next_request_handle_ = 1;
    std::unique_ptr<boost::asio::steady_timer> retry_timer_;
};

template <class Response, class Request>
runtime::Task<runtime::Result<Response, StatusCode>> SessionCore::call(
    std::shared_ptr<SessionCore> self, Request request) {
    StatusCode why_not;
    std::optional<Executor> session_executor = self->connected_executor(why_not);
    if (!session_executor) {
        co_return runtime::Err(why_not);
    }
    const Executor caller = co_await boost::asio::this_coro::executor;
    Exchange answer;
    if (caller == *session_executor) {
        // Already on the session's executor: no hand-off there and back.
        answer = co_await exchange_on_session(self, AnyMessage(std::move(request)));
    } else {
        answer = co_await boost::asio::co_spawn(
            *session_executor, exchange_on_session(self, AnyMessage(std::move(request))),
            boost::asio::use_awaitable);
    }
    if (answer.status.is_bad()) {
        co_return runtime::Err(answer.status);
    }
    if (auto* response = std::get_if<Response>(&answer.message)) {
        co_return std::move(*response);
    }
    co_return runtime::Err(status::BadUnknownResponse);
}

}  // namespace uastack::client::detail
