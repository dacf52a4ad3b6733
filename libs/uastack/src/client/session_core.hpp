#pragma once

// The shared state of one session and its event loop. The Session handle, the event loop and
// every call hold it by shared_ptr. All wire work and all channel state live on one strand;
// the small state other tasks read (state, last error, the strand itself) sits behind a mutex.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "certificate_store.hpp"
#include "link.hpp"
#include "runtime/detail/wakeup.hpp"
#include "runtime/executor.hpp"
#include "runtime/result.hpp"
#include "uastack/client/client.hpp"
#include "uastack/client/session.hpp"
#include "uastack/messages.hpp"
#include "uastack/status_codes.hpp"

namespace uastack::client::detail {

// An event on the strand: fired once, awaited by anyone.
class StrandEvent {
  public:
    explicit StrandEvent(Strand strand)
        : timer_(strand, std::chrono::steady_clock::time_point::max()) {}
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
    PendingCall(Strand strand, runtime::Clock::duration limit) : timer(strand, limit) {}
    boost::asio::steady_timer timer;  // the request time-out; cancelled when the call completes
    uint32_t request_id = 0;
    bool done = false;
    StatusCode failure;  // when done without an answer
    std::optional<AnyMessage> response;
};

// One connection attempt, and while it lasts the connected channel.
struct Channel {
    explicit Channel(Strand strand)
        : link(strand), stop(strand), keepalive_timer(strand), renew_timer(strand) {}

    // Ends the channel: closes the connection, fails every waiting call with
    // BadConnectionClosed and stops the helpers. Only the first failure counts.
    void fail(StatusCode why);

    ClientLink link;
    std::unordered_map<uint32_t, PendingCall*> pending;  // by request handle
    StrandEvent stop;  // fired when the channel failed or the session was released
    bool alive = true;
    StatusCode failure;
    NodeId authentication_token;
    boost::asio::steady_timer keepalive_timer;
    boost::asio::steady_timer renew_timer;
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
  public:
    SessionCore(std::shared_ptr<const ClientSettings> settings, EndpointSpec endpoint,
                EndpointUrl address, Identity identity,
                std::shared_ptr<CertificateStore> certificates);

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

    runtime::Task<void> run_on_strand();
    runtime::Task<Attempt> connect_once(std::shared_ptr<Channel> channel);
    runtime::Task<void> close_gracefully(std::shared_ptr<Channel> channel);
    runtime::Task<Exchange> exchange(std::shared_ptr<Channel> channel, ChannelMessage kind,
                                     AnyMessage request);
    static runtime::Task<Exchange> exchange_on_session(std::shared_ptr<SessionCore> self,
                                                       AnyMessage request);
    static runtime::Task<void> read_loop(std::shared_ptr<SessionCore> self,
                                         std::shared_ptr<Channel> channel);
    static runtime::Task<void> keep_alive(std::shared_ptr<SessionCore> self,
                                          std::shared_ptr<Channel> channel,
                                          runtime::Clock::duration interval);
    static runtime::Task<void> renew_token(std::shared_ptr<SessionCore> self,
                                           std::shared_ptr<Channel> channel, uint32_t lifetime_ms);
    void on_release();
    bool release_requested() const;
    void set_state(SessionState state, StatusCode why);
    std::optional<Strand> connected_strand(StatusCode& why_not) const;

    const std::shared_ptr<const ClientSettings> settings_;
    const EndpointSpec endpoint_;
    const EndpointUrl address_;
    const Identity identity_;
    const std::shared_ptr<CertificateStore> certificates_;

    mutable std::mutex mutex_;
    SessionState state_ = SessionState::Connecting;
    StatusCode last_error_;
    bool release_requested_ = false;
    std::optional<Strand> strand_;
    std::vector<runtime::detail::Wakeup> state_waiters_;

    // Strand only.
    std::shared_ptr<Channel> channel_;
    bool connected_ = false;
    uint32_t next_request_handle_ = 1;
    uint32_t next_request_id_ = 1;
    std::unique_ptr<boost::asio::steady_timer> retry_timer_;
};

template <class Response, class Request>
runtime::Task<runtime::Result<Response, StatusCode>> SessionCore::call(
    std::shared_ptr<SessionCore> self, Request request) {
    StatusCode why_not;
    std::optional<Strand> strand = self->connected_strand(why_not);
    if (!strand) {
        co_return runtime::Err(why_not);
    }
    Exchange answer = co_await boost::asio::co_spawn(
        *strand, exchange_on_session(self, AnyMessage(std::move(request))),
        boost::asio::use_awaitable);
    if (answer.status.is_bad()) {
        co_return runtime::Err(answer.status);
    }
    if (auto* response = std::get_if<Response>(&answer.message)) {
        co_return std::move(*response);
    }
    co_return runtime::Err(status::BadUnknownResponse);
}

}  // namespace uastack::client::detail
