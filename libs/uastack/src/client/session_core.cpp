/*
 * Runs one client session over a None secure channel. run picks an executor that handles one thing
 * at a time and loops: connect, wait while the channel lives, retry after a delay, until released
 * or out of retries. Each attempt makes a fresh Channel, opens TCP and the secure channel under a
 * watchdog, starts read_loop, creates and activates the session, then starts keep_alive and
 * renew_token. exchange registers each request as a PendingCall by handle; read_loop completes it
 * by handle or request id, and Channel::fail wakes every pending call. The mutex guards the state,
 * last error, state waiters, executor and release flag, which other threads touch.
 */
#include "session_core.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

#include <openssl/rand.h>

#include <algorithm>

#include "identity_token.hpp"
#include "uastack/encoding/message_codec.hpp"
#include "uastack/node_ids.hpp"

namespace uastack::client::detail {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Service results that mean the server no longer knows the session or the channel.
bool ends_session(StatusCode status) {
    // Example: a reply with BadSessionIdInvalid makes exchange fail the channel, so the run loop
    // reconnects with a new session.
    for (StatusCode code : {status::BadSessionIdInvalid, status::BadSessionClosed,
                            status::BadSessionNotActivated, status::BadSecureChannelIdInvalid,
                            status::BadSecureChannelClosed, status::BadSecureChannelTokenUnknown}) {
        if (status.same_code(code)) {
            return true;
        }
    }
    return false;
}

// The failure a response stands for: a ServiceFault's code, or a bad service result.
StatusCode service_status(const AnyMessage& message) {
    if (auto* fault = std::get_if<ServiceFault>(&message)) {
        const StatusCode result = fault->response_header.service_result;
        // A fault that claims a good result still counts as a failure, as BadUnexpectedError.
        return result.is_bad() ? result : status::BadUnexpectedError;
    }
    StatusCode result;
    std::visit(
        [&](const auto& m) {
            // Messages without a response header leave the result Good.
            if constexpr (requires { m.response_header.service_result; }) {
                result = m.response_header.service_result;
            }
        },
        message);
    // Only bad codes count as failures; any other result is reported as Good.
    return result.is_bad() ? result : StatusCode{};
}

ByteString random_nonce() {
    std::vector<uint8_t> nonce(32);
    // RAND_bytes returns 1 on success.
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        // A None channel does not depend on it; fall back to a time-derived filler.
        const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
        for (std::size_t i = 0; i < nonce.size(); ++i) {
            // Byte i takes bits from (i mod 8) * 8 of the clock count, so the count's 8 bytes
            // repeat four times over the 32; example: i = 9 takes bits 8 to 15.
            nonce[i] = static_cast<uint8_t>(t >> (i % 8 * 8));
        }
    }
    return ByteString(std::move(nonce));
}

uint32_t to_ms(runtime::Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // Clamping keeps negative or oversized durations from wrapping; example: 5 s gives 5000, and
    // -1 s gives 0.
    return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, UINT32_MAX));
}

// An executor that already runs one handler at a time (a strand, a thread of a pool); any other
// gets a strand made on it.
Executor one_at_a_time(Executor ex) {
    // Such an executor is used as it is, so the loop can run inline in run.
    if (runtime::runs_one_at_a_time(ex)) {
        return ex;
    }
    return asio::make_strand(std::move(ex));
}

}  // namespace

runtime::Task<void> Event::wait() {
    // The timer's result is ignored; only fired_ ends the loop, so a completion without fired_ set
    // simply waits again.
    while (!fired_) {
        boost::system::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// Only the first call has an effect; later calls keep the first failure.
void Channel::fail(StatusCode why) {
    if (!alive) {
        return;
    }
    alive = false;
    failure = why;
    if (connection) {
        connection->close();
    }
    // pending is emptied before its calls are woken; each woken exchange then sees done with no
    // response and reports BadConnectionClosed.
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& [handle, call] : waiting) {
        call->done = true;
        call->failure = status::BadConnectionClosed;
        call->timer.cancel();
    }
    watchdog.cancel();
    keepalive_timer.cancel();
    renew_timer.cancel();
    // opened wakes open_channel if it is still waiting for the connection; stop wakes
    // run_on_executor's wait on a connected channel.
    opened.fire();
    stop.fire();
}

SessionCore::SessionCore(std::shared_ptr<const ClientSettings> settings, EndpointSpec endpoint,
                         Identity identity, std::shared_ptr<CertificateStore> certificates)
    : settings_(std::move(settings)),
      endpoint_(std::move(endpoint)),
      identity_(std::move(identity)),
      certificates_(std::move(certificates)) {}

runtime::Task<void> SessionCore::run(std::shared_ptr<SessionCore> self) {
    const Executor spawned_on = co_await asio::this_coro::executor;
    const Executor ex = one_at_a_time(spawned_on);
    {
        std::lock_guard lock(self->mutex_);
        // A recorded executor means a run already started; only the first run proceeds.
        if (self->executor_) {
            co_return;  // a second run of the same loop does nothing
        }
        self->executor_ = ex;
    }
    // When the spawning executor already runs one handler at a time, the loop runs inline;
    // otherwise it is spawned on the new strand and awaited, so run still ends when the loop does.
    if (ex == spawned_on) {
        co_await self->run_on_executor();
        co_return;
    }
    co_await asio::co_spawn(
        ex,
        [](std::shared_ptr<SessionCore> core) -> runtime::Task<void> {
            co_await core->run_on_executor();
        }(self),
        asio::use_awaitable);
}

runtime::Task<void> SessionCore::run_on_executor() {
    // Each pass makes a new Channel, so no timer, pending call or flag carries over from a failed
    // attempt.
    const Executor ex = *executor_;
    retry_timer_ = std::make_unique<asio::steady_timer>(ex);
    uint32_t retries = 0;
    StatusCode last;
    while (!release_requested()) {
        auto channel = std::make_shared<Channel>(ex);
        channel_ = channel;
        Attempt attempt = co_await connect_once(channel);
        // alive is checked too, since the channel can fail between the end of connect_once and
        // here.
        if (attempt.status.is_good() && channel->alive) {
            if (!release_requested()) {
                retries = 0;
                // connected_ tells on_release and exchange_on_session that the session is active.
                connected_ = true;
                set_state(SessionState::Connected, StatusCode{});
                // Returns when Channel::fail or on_release fires stop.
                co_await channel->stop.wait();
                connected_ = false;
            }
            // On release the session is closed with the server before the loop ends with
            // BadSessionClosed.
            if (release_requested()) {
                set_state(SessionState::Ended, status::BadSessionClosed);
                co_await close_gracefully(channel);
                channel_.reset();
                co_return;
            }
            last = channel->failure;
        } else {
            // A failure reported by the attempt wins; otherwise the channel's own failure is used.
            last = attempt.status.is_bad() ? attempt.status : channel->failure;
            // A non-null authentication token means CreateSession succeeded on this channel.
            if (channel->alive && !channel->authentication_token.is_null()) {
                // A session was created but not activated: do not leave it to the server's
                // time-out.
                co_await close_gracefully(channel);
            }
            // Does nothing if close_gracefully already failed the channel.
            channel->fail(last);
        }
        channel_.reset();
        // attempt.final marks failures a retry would not fix, such as a rejected certificate or a
        // refused identity. Example: with session_retry_limit 3, up to four attempts run in a row;
        // a session that connected resets the count to zero.
        if (release_requested() || attempt.final || retries >= settings_->session_retry_limit) {
            break;
        }
        ++retries;
        set_state(SessionState::Connecting, last);
        // on_release cancels this timer, ending the wait early; the loop condition then stops.
        retry_timer_->expires_after(settings_->retry_delay);
        boost::system::error_code ec;
        co_await retry_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    set_state(SessionState::Ended, release_requested() ? status::BadSessionClosed : last);
}

runtime::Task<StatusCode> SessionCore::open_channel(std::shared_ptr<Channel> channel) {
    // The connection is made by a task of its own, so that the watchdog or a release can end the
    // wait for it at any point; a connection that comes after that is closed unused.
    channel->watchdog.expires_after(settings_->request_timeout);
    // Acts only while opening is set; open_channel clears it once the secure channel answers, and
    // a cancelled timer sets ec.
    channel->watchdog.async_wait([channel](boost::system::error_code ec) {
        if (!ec && channel->opening) {
            channel->fail(status::BadTimeout);
        }
    });
    // Starts as BadConnectionClosed, so a connection that never gets stored still reads as a
    // failure.
    auto connected =
        std::make_shared<runtime::Result<std::shared_ptr<transport::Connection>, StatusCode>>(
            runtime::Err(status::BadConnectionClosed));
    asio::co_spawn(
        *executor_,
        [](std::string url, std::shared_ptr<transport::OwnClients> own,
           std::shared_ptr<Channel> channel, decltype(connected) out) -> runtime::Task<void> {
            auto made = co_await transport::Connection::open(url, {}, std::move(own));
            // The watchdog or a release may have failed the channel during the connect; the late
            // connection is then closed unused.
            if (!channel->alive) {
                if (made) {
                    (*made)->close();
                }
                co_return;
            }
            if (made) {
                // Held by the channel from here on, so that a time-out closes a connection
                // whose peer never answers the Hello.
                channel->connection = *made;
                auto ack = co_await (*made)->send_hello(url);
                if (!channel->alive) {
                    co_return;
                }
                if (!ack) {
                    (*made)->close();
                    made = runtime::Err(ack.error());
                }
            }
            *out = std::move(made);
            // Tells open_channel that out now holds the connection or its error.
            channel->opened.fire();
        }(endpoint_.url, settings_->own_clients, channel, connected),
        asio::detached);
    // Wakes on the helper's fire or on Channel::fail, whichever comes first.
    co_await channel->opened.wait();
    if (!channel->alive) {
        co_return channel->failure;
    }
    if (!*connected) {
        co_return connected->error();
    }
    channel->connection = std::move(*connected).value();

    // Asks for a new token with the configured channel lifetime in milliseconds.
    auto opened = co_await transport::open_secure_channel(
        *channel->connection, channel->secure_channel, SecurityTokenRequestType::Issue,
        to_ms(settings_->channel_lifetime));
    channel->opening = false;
    channel->watchdog.cancel();
    if (!channel->alive) {
        co_return channel->failure;
    }
    if (!opened) {
        co_return opened.error();
    }
    co_return StatusCode{};
}

runtime::Task<SessionCore::Attempt> SessionCore::connect_once(std::shared_ptr<Channel> channel) {
    // A failed open ends the attempt before any read loop or session exists.
    if (StatusCode opened = co_await open_channel(channel); opened.is_bad()) {
        co_return Attempt{opened};
    }
    // Started before CreateSession so that the response has a reader.
    asio::co_spawn(*executor_, read_loop(shared_from_this(), channel), asio::detached);

    CreateSessionRequest create;
    create.client_description.application_uri = settings_->application_uri;
    create.client_description.application_name =
        LocalizedText::from_text(settings_->application_name);
    create.client_description.application_type = ApplicationType::Client;
    create.endpoint_url = endpoint_.url;
    create.session_name = settings_->application_name + " session";
    create.client_nonce = random_nonce();
    // Sent in milliseconds; the server may revise it.
    create.requested_session_timeout = static_cast<double>(to_ms(settings_->session_timeout));
    // 0 puts no limit on the response size, as OPC UA defines it.
    create.max_response_message_size = 0;
    Exchange created = co_await exchange(channel, transport::MessageType::Message, create);
    if (created.status.is_bad()) {
        co_return Attempt{created.status};
    }
    auto* session = std::get_if<CreateSessionResponse>(&created.message);
    if (session == nullptr) {
        co_return Attempt{status::BadUnknownResponse};
    }

    // Stored before any later check so that a failed activation can still close this session (see
    // run_on_executor).
    channel->authentication_token = session->authentication_token;

    // A server that sends no certificate skips the check.
    if (!session->server_certificate.empty()) {
        const auto verdict = certificates_->check_server_certificate(
            session->server_certificate.bytes(), settings_->trust_server_certs);
        // Only Rejected stops the attempt; Trusted, NewlyTrusted and Unreadable carry on.
        if (verdict == CertificateStore::Verdict::Rejected) {
            co_return Attempt{status::BadCertificateUntrusted, true};
        }
    }

    auto identity_token = make_identity_token(identity_, *session, endpoint_.url);
    if (!identity_token) {
        co_return Attempt{identity_token.error(), true};
    }

    ActivateSessionRequest activate;
    activate.user_identity_token = std::move(*identity_token);
    Exchange activated = co_await exchange(channel, transport::MessageType::Message, activate);
    if (activated.status.is_bad()) {
        // A refused identity stays refused; a lost connection may be retried.
        const bool refused = channel->alive && !ends_session(activated.status) &&
                             !activated.status.same_code(status::BadTimeout);
        co_return Attempt{activated.status, refused};
    }

    // Keep the session alive well within its time-out, and renew the channel token at 75% of
    // its lifetime.
    const double session_timeout_ms = session->revised_session_timeout > 0
                                          ? session->revised_session_timeout
                                          : static_cast<double>(to_ms(settings_->session_timeout));
    // Example: a revised time-out of 60000 ms gives a 20 s interval; one of 150 ms gives 50 ms,
    // raised to 100 ms.
    const auto keepalive_interval = std::max<runtime::Clock::duration>(
        std::chrono::milliseconds(static_cast<int64_t>(session_timeout_ms / 3)), 100ms);
    asio::co_spawn(*executor_, keep_alive(shared_from_this(), channel, keepalive_interval),
                   asio::detached);
    asio::co_spawn(*executor_, renew_token(shared_from_this(), channel), asio::detached);
    co_return Attempt{StatusCode{}};
}

runtime::Task<void> SessionCore::close_gracefully(std::shared_ptr<Channel> channel) {
    // CloseSession is sent only while the channel lives, and deletes the session's subscriptions.
    if (channel->alive) {
        CloseSessionRequest close;
        close.delete_subscriptions = true;
        co_await exchange(channel, transport::MessageType::Message, close);
    }
    // Checked again because the CloseSession exchange may have failed the channel.
    if (channel->alive) {
        co_await transport::close_secure_channel(*channel->connection);
    }
    channel->fail(status::BadSessionClosed);
}

runtime::Task<SessionCore::Exchange> SessionCore::exchange(std::shared_ptr<Channel> channel,
                                                           transport::MessageType type,
                                                           AnyMessage request) {
    if (!channel->alive) {
        co_return Exchange{status::BadConnectionClosed, {}};
    }
    const auto timeout = settings_->request_timeout;
    // Handle 0 is skipped, also after the counter wraps past UINT32_MAX.
    if (next_request_handle_ == 0) {
        next_request_handle_ = 1;
    }
    const uint32_t handle = next_request_handle_++;
    const uint32_t request_id = channel->connection->next_request_id();
    std::visit(
        [&](auto& m) {
            // Only messages with a request header are stamped with the token, time, handle and
            // time-out hint.
            if constexpr (requires { m.request_header; }) {
                m.request_header.authentication_token = channel->authentication_token;
                m.request_header.timestamp = DateTime::now();
                m.request_header.request_handle = handle;
                m.request_header.timeout_hint = to_ms(timeout);
            }
        },
        request);

    // call lives on this coroutine's frame while pending holds a raw pointer to it, so each way
    // out below removes it from pending first.
    PendingCall call(*executor_, timeout);
    call.request_id = request_id;
    channel->pending[handle] = &call;
    const StatusCode sent =
        co_await channel->connection->write_message(type, request_id, encode_message(request));
    if (sent.same_code(status::BadTcpMessageTooLarge) ||
        sent.same_code(status::BadRequestTooLarge)) {
        // The channel stays usable; only this request fails.
        channel->pending.erase(handle);  // too large to send; the channel itself is fine
        co_return Exchange{status::BadRequestTooLarge, {}};
    }
    if (sent.is_bad()) {
        channel->pending.erase(handle);
        channel->fail(sent);
        co_return Exchange{status::BadConnectionClosed, {}};
    }
    // read_loop or Channel::fail sets done and cancels the timer; otherwise the wait ends when the
    // call's timer expires and done stays false.
    if (!call.done) {
        boost::system::error_code ec;
        co_await call.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    channel->pending.erase(handle);
    if (!call.done) {
        co_return Exchange{status::BadTimeout, {}};
    }
    // Done without a response means the channel failed or the reply could not be decoded.
    if (!call.response) {
        co_return Exchange{call.failure, {}};
    }
    const StatusCode result = service_status(*call.response);
    // A session- or channel-ending result fails the channel so the run loop reconnects.
    if (ends_session(result)) {
        channel->fail(result);
    }
    co_return Exchange{result, std::move(*call.response)};
}

runtime::Task<SessionCore::Exchange> SessionCore::exchange_on_session(
    std::shared_ptr<SessionCore> self, AnyMessage request) {
    // Requests are refused unless the session is active.
    if (!self->connected_ || !self->channel_) {
        co_return Exchange{status::BadNotConnected, {}};
    }
    co_return co_await self->exchange(self->channel_, transport::MessageType::Message,
                                      std::move(request));
}

runtime::Task<void> SessionCore::read_loop(std::shared_ptr<SessionCore> self,
                                           std::shared_ptr<Channel> channel) {
    (void)self;
    auto connection = channel->connection;
    while (channel->alive) {
        // A read error fails the channel, which wakes every pending call.
        auto incoming = co_await connection->read_message();
        if (!incoming) {
            channel->fail(incoming.error());
            break;
        }
        // An aborted message fails its call with the abort's code, or with BadDecodingError when
        // that code is not bad.
        runtime::Result<AnyMessage, StatusCode> decoded =
            incoming->aborted
                ? runtime::Err(incoming->abort.error.is_bad() ? incoming->abort.error
                                                              : status::BadDecodingError)
                : decode_message(incoming->body, connection->decode_limits());
        PendingCall* call = nullptr;
        uint32_t handle = 0;
        if (decoded) {
            handle = request_handle(*decoded);
            if (auto it = channel->pending.find(handle); it != channel->pending.end()) {
                call = it->second;
            }
        }
        // The request id is unique per connection, so it can find the call that an undecodable
        // reply or a fault without a handle belongs to.
        if (call == nullptr) {
            // No usable handle (undecodable, or a fault without one): match the request id.
            for (auto& [h, c] : channel->pending) {
                if (c->request_id == incoming->request_id) {
                    handle = h;
                    call = c;
                    break;
                }
            }
        }
        if (call == nullptr) {
            // Dropped, since no call is waiting for it.
            continue;  // the answer to a call that has already timed out
        }
        channel->pending.erase(handle);
        call->done = true;
        if (decoded) {
            call->response = std::move(*decoded);
        } else {
            call->failure = decoded.error();
        }
        call->timer.cancel();
    }
}

runtime::Task<void> SessionCore::keep_alive(std::shared_ptr<SessionCore> self,
                                            std::shared_ptr<Channel> channel,
                                            runtime::Clock::duration interval) {
    while (channel->alive) {
        channel->keepalive_timer.expires_after(interval);
        boost::system::error_code ec;
        co_await channel->keepalive_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!channel->alive) {
            break;
        }
        ReadRequest read;
        read.max_age = 0;
        read.timestamps_to_return = TimestampsToReturn::Neither;
        // Reading the server's state and current time keeps the session active on the server.
        for (uint32_t node : {id::Server_ServerStatus_State, id::Server_ServerStatus_CurrentTime}) {
            ReadValueId item;
            item.node_id = NodeId::numeric(node);
            item.attribute_id = static_cast<uint32_t>(AttributeId::Value);
            read.nodes_to_read.push_back(std::move(item));
        }
        Exchange answer = co_await self->exchange(channel, transport::MessageType::Message, read);
        if (answer.status.is_bad()) {
            // Any bad answer, a timeout included, fails the channel and so makes the run loop
            // reconnect.
            channel->fail(answer.status);
        }
    }
}

runtime::Task<void> SessionCore::renew_token(std::shared_ptr<SessionCore> self,
                                             std::shared_ptr<Channel> channel) {
    transport::ClientSecureChannel& secure_channel = channel->secure_channel;
    while (channel->alive) {
        // Waits until the point the secure channel reports for renewal.
        channel->renew_timer.expires_at(secure_channel.renew_at());
        boost::system::error_code ec;
        co_await channel->renew_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!channel->alive) {
            break;
        }
        // The renewal goes through exchange, so it shares the request time-out and pending-call
        // matching.
        Exchange answer = co_await self->exchange(
            channel, transport::MessageType::OpenChannel,
            secure_channel.make_request(SecurityTokenRequestType::Renew,
                                        to_ms(self->settings_->channel_lifetime), 0));
        auto* renewed = std::get_if<OpenSecureChannelResponse>(&answer.message);
        StatusCode accepted = answer.status;
        if (accepted.is_good()) {
            accepted = renewed == nullptr ? status::BadUnknownResponse
                                          : secure_channel.accept_response(*renewed);
        }
        if (accepted.is_bad()) {
            channel->fail(accepted);
            break;
        }
        // Later messages carry the renewed channel and token.
        channel->connection->set_channel(secure_channel.channel_id(), secure_channel.token_id());
    }
}

// May be called from any thread; the work is posted to the session's executor. Before run has
// recorded one, nothing is posted, but the flag stops the loop at its first check.
void SessionCore::release() {
    std::optional<Executor> ex;
    {
        std::lock_guard lock(mutex_);
        release_requested_ = true;
        ex = executor_;
    }
    if (ex) {
        // The shared pointer keeps the core alive until on_release runs.
        asio::post(*ex, [self = shared_from_this()] { self->on_release(); });
    }
}

void SessionCore::on_release() {
    if (channel_) {
        // A connected session is closed by the run loop; a channel still connecting is failed,
        // which ends the attempt.
        if (connected_) {
            channel_->stop.fire();  // the loop closes the session with the server
        } else {
            channel_->fail(status::BadConnectionClosed);
        }
    }
    if (retry_timer_) {
        retry_timer_->cancel();
    }
}

bool SessionCore::release_requested() const {
    std::lock_guard lock(mutex_);
    return release_requested_;
}

void SessionCore::set_state(SessionState state, StatusCode why) {
    // Waiters are taken out under the lock and woken after it, so no wakeup runs while the mutex
    // is held.
    std::vector<runtime::detail::Wakeup> waiting;
    {
        std::lock_guard lock(mutex_);
        state_ = state;
        last_error_ = why;
        waiting.swap(state_waiters_);
    }
    for (auto& waiter : waiting) {
        std::move(waiter).post();
    }
}

std::optional<Executor> SessionCore::connected_executor(StatusCode& why_not) const {
    std::lock_guard lock(mutex_);
    if (state_ == SessionState::Connected && executor_) {
        return executor_;
    }
    // Ended gives BadSessionClosed; any other state that is not Connected gives BadNotConnected.
    why_not = state_ == SessionState::Ended ? status::BadSessionClosed : status::BadNotConnected;
    return std::nullopt;
}

runtime::Task<bool> SessionCore::wait_for_connection() {
    for (;;) {
        // Queues a wakeup while the state is Connecting, or posts one at once otherwise. The state
        // is read again after waking, because a retry's set_state(Connecting) also wakes waiters.
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                std::unique_lock lock(mutex_);
                if (state_ != SessionState::Connecting) {
                    lock.unlock();
                    runtime::detail::Wakeup(std::move(handler)).post();
                    return;
                }
                state_waiters_.emplace_back(runtime::detail::Wakeup(std::move(handler)));
            },
            asio::use_awaitable);
        std::lock_guard lock(mutex_);
        if (state_ != SessionState::Connecting) {
            co_return state_ == SessionState::Connected;
        }
    }
}

SessionState SessionCore::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

StatusCode SessionCore::last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

}  // namespace uastack::client::detail
