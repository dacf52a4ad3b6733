#include "session_core.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>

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
        return result.is_bad() ? result : status::BadUnexpectedError;
    }
    StatusCode result;
    std::visit(
        [&](const auto& m) {
            if constexpr (requires { m.response_header.service_result; }) {
                result = m.response_header.service_result;
            }
        },
        message);
    return result.is_bad() ? result : StatusCode{};
}

ByteString random_nonce() {
    std::vector<uint8_t> nonce(32);
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        // A None channel does not depend on it; fall back to a time-derived filler.
        const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
        for (std::size_t i = 0; i < nonce.size(); ++i) {
            nonce[i] = static_cast<uint8_t>(t >> (i % 8 * 8));
        }
    }
    return ByteString(std::move(nonce));
}

uint32_t to_ms(runtime::Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, UINT32_MAX));
}

}  // namespace

runtime::Task<void> StrandEvent::wait() {
    while (!fired_) {
        boost::system::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

void Channel::fail(StatusCode why) {
    if (!alive) {
        return;
    }
    alive = false;
    failure = why;
    link.close();
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& [handle, call] : waiting) {
        call->done = true;
        call->failure = status::BadConnectionClosed;
        call->timer.cancel();
    }
    keepalive_timer.cancel();
    renew_timer.cancel();
    stop.fire();
}

SessionCore::SessionCore(std::shared_ptr<const ClientSettings> settings, EndpointSpec endpoint,
                         EndpointUrl address, Identity identity,
                         std::shared_ptr<CertificateStore> certificates)
    : settings_(std::move(settings)),
      endpoint_(std::move(endpoint)),
      address_(std::move(address)),
      identity_(std::move(identity)),
      certificates_(std::move(certificates)) {}

runtime::Task<void> SessionCore::run(std::shared_ptr<SessionCore> self) {
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(self->mutex_);
        if (self->strand_) {
            co_return;  // a second run of the same loop does nothing
        }
        self->strand_ = strand;
    }
    co_await asio::co_spawn(
        strand,
        [](std::shared_ptr<SessionCore> core) -> runtime::Task<void> {
            co_await core->run_on_strand();
        }(self),
        asio::use_awaitable);
}

runtime::Task<void> SessionCore::run_on_strand() {
    auto strand = *strand_;
    retry_timer_ = std::make_unique<asio::steady_timer>(strand);
    uint32_t retries = 0;
    StatusCode last;
    while (!release_requested()) {
        auto channel = std::make_shared<Channel>(strand);
        channel_ = channel;
        Attempt attempt = co_await connect_once(channel);
        if (attempt.status.is_good() && channel->alive) {
            if (!release_requested()) {
                retries = 0;
                connected_ = true;
                set_state(SessionState::Connected, StatusCode{});
                co_await channel->stop.wait();
                connected_ = false;
            }
            if (release_requested()) {
                set_state(SessionState::Ended, status::BadSessionClosed);
                co_await close_gracefully(channel);
                channel_.reset();
                co_return;
            }
            last = channel->failure;
        } else {
            last = attempt.status.is_bad() ? attempt.status : channel->failure;
            if (channel->alive && !channel->authentication_token.is_null()) {
                // A session was created but not activated: do not leave it to the server's
                // time-out.
                co_await close_gracefully(channel);
            }
            channel->fail(last);
        }
        channel_.reset();
        if (release_requested() || attempt.final || retries >= settings_->session_retry_limit) {
            break;
        }
        ++retries;
        set_state(SessionState::Connecting, last);
        retry_timer_->expires_after(settings_->retry_delay);
        boost::system::error_code ec;
        co_await retry_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    set_state(SessionState::Ended, release_requested() ? status::BadSessionClosed : last);
}

runtime::Task<SessionCore::Attempt> SessionCore::connect_once(std::shared_ptr<Channel> channel) {
    const auto timeout = settings_->request_timeout;
    StatusCode opened = co_await channel->link.open(address_, endpoint_.url, timeout);
    if (opened.is_bad()) {
        co_return Attempt{opened};
    }
    asio::co_spawn(*strand_, read_loop(shared_from_this(), channel), asio::detached);

    OpenSecureChannelRequest open;
    open.client_protocol_version = 0;
    open.request_type = SecurityTokenRequestType::Issue;
    open.security_mode = MessageSecurityMode::None;
    open.client_nonce = ByteString(std::vector<uint8_t>{});
    open.requested_lifetime = to_ms(settings_->channel_lifetime);
    Exchange opened_channel = co_await exchange(channel, ChannelMessage::Open, open);
    if (opened_channel.status.is_bad()) {
        co_return Attempt{opened_channel.status};
    }
    auto* channel_answer = std::get_if<OpenSecureChannelResponse>(&opened_channel.message);
    if (channel_answer == nullptr) {
        co_return Attempt{status::BadUnknownResponse};
    }
    const ChannelSecurityToken token = channel_answer->security_token;
    channel->link.set_security_token(token.channel_id, token.token_id);

    CreateSessionRequest create;
    create.client_description.application_uri = settings_->application_uri;
    create.client_description.application_name =
        LocalizedText::from_text(settings_->application_name);
    create.client_description.application_type = ApplicationType::Client;
    create.endpoint_url = endpoint_.url;
    create.session_name = settings_->application_name + " session";
    create.client_nonce = random_nonce();
    create.requested_session_timeout = static_cast<double>(to_ms(settings_->session_timeout));
    create.max_response_message_size = 0;
    Exchange created = co_await exchange(channel, ChannelMessage::Message, create);
    if (created.status.is_bad()) {
        co_return Attempt{created.status};
    }
    auto* session = std::get_if<CreateSessionResponse>(&created.message);
    if (session == nullptr) {
        co_return Attempt{status::BadUnknownResponse};
    }

    channel->authentication_token = session->authentication_token;

    if (!session->server_certificate.empty()) {
        const auto verdict = certificates_->check_server_certificate(
            session->server_certificate.bytes(), settings_->trust_server_certs);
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
    Exchange activated = co_await exchange(channel, ChannelMessage::Message, activate);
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
    const auto keepalive_interval = std::max<runtime::Clock::duration>(
        std::chrono::milliseconds(static_cast<int64_t>(session_timeout_ms / 3)), 100ms);
    asio::co_spawn(*strand_, keep_alive(shared_from_this(), channel, keepalive_interval),
                   asio::detached);
    const uint32_t lifetime =
        token.revised_lifetime > 0 ? token.revised_lifetime : open.requested_lifetime;
    asio::co_spawn(*strand_, renew_token(shared_from_this(), channel, lifetime), asio::detached);
    co_return Attempt{StatusCode{}};
}

runtime::Task<void> SessionCore::close_gracefully(std::shared_ptr<Channel> channel) {
    if (channel->alive) {
        CloseSessionRequest close;
        close.delete_subscriptions = true;
        co_await exchange(channel, ChannelMessage::Message, close);
    }
    if (channel->alive) {
        CloseSecureChannelRequest close_channel;
        close_channel.request_header.authentication_token = channel->authentication_token;
        close_channel.request_header.timestamp = DateTime::now();
        close_channel.request_header.request_handle = next_request_handle_++;
        co_await channel->link.send(ChannelMessage::Close, next_request_id_++, close_channel);
    }
    channel->fail(status::BadSessionClosed);
}

runtime::Task<SessionCore::Exchange> SessionCore::exchange(std::shared_ptr<Channel> channel,
                                                           ChannelMessage kind,
                                                           AnyMessage request) {
    if (!channel->alive) {
        co_return Exchange{status::BadConnectionClosed, {}};
    }
    const auto timeout = settings_->request_timeout;
    if (next_request_handle_ == 0) {
        next_request_handle_ = 1;
    }
    const uint32_t handle = next_request_handle_++;
    const uint32_t request_id = next_request_id_++;
    std::visit(
        [&](auto& m) {
            if constexpr (requires { m.request_header; }) {
                m.request_header.authentication_token = channel->authentication_token;
                m.request_header.timestamp = DateTime::now();
                m.request_header.request_handle = handle;
                m.request_header.timeout_hint = to_ms(timeout);
            }
        },
        request);

    PendingCall call(*strand_, timeout);
    call.request_id = request_id;
    channel->pending[handle] = &call;
    const StatusCode sent = co_await channel->link.send(kind, request_id, request);
    if (sent.same_code(status::BadTcpMessageTooLarge) ||
        sent.same_code(status::BadRequestTooLarge)) {
        channel->pending.erase(handle);  // too large to send; the channel itself is fine
        co_return Exchange{status::BadRequestTooLarge, {}};
    }
    if (sent.is_bad()) {
        channel->pending.erase(handle);
        channel->fail(sent);
        co_return Exchange{status::BadConnectionClosed, {}};
    }
    if (!call.done) {
        boost::system::error_code ec;
        co_await call.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    channel->pending.erase(handle);
    if (!call.done) {
        co_return Exchange{status::BadTimeout, {}};
    }
    if (!call.response) {
        co_return Exchange{call.failure, {}};
    }
    const StatusCode result = service_status(*call.response);
    if (ends_session(result)) {
        channel->fail(result);
    }
    co_return Exchange{result, std::move(*call.response)};
}

runtime::Task<SessionCore::Exchange> SessionCore::exchange_on_session(
    std::shared_ptr<SessionCore> self, AnyMessage request) {
    if (!self->connected_ || !self->channel_) {
        co_return Exchange{status::BadNotConnected, {}};
    }
    co_return co_await self->exchange(self->channel_, ChannelMessage::Message, std::move(request));
}

runtime::Task<void> SessionCore::read_loop(std::shared_ptr<SessionCore> self,
                                           std::shared_ptr<Channel> channel) {
    (void)self;
    while (channel->alive) {
        auto incoming = co_await channel->link.receive();
        if (!incoming) {
            channel->fail(incoming.error());
            break;
        }
        auto decoded = decode_message(incoming->body);
        PendingCall* call = nullptr;
        uint32_t handle = 0;
        if (decoded) {
            handle = request_handle(*decoded);
            if (auto it = channel->pending.find(handle); it != channel->pending.end()) {
                call = it->second;
            }
        }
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
        for (uint32_t node : {id::Server_ServerStatus_State, id::Server_ServerStatus_CurrentTime}) {
            ReadValueId item;
            item.node_id = NodeId::numeric(node);
            item.attribute_id = static_cast<uint32_t>(AttributeId::Value);
            read.nodes_to_read.push_back(std::move(item));
        }
        Exchange answer = co_await self->exchange(channel, ChannelMessage::Message, read);
        if (answer.status.is_bad()) {
            channel->fail(answer.status);
        }
    }
}

runtime::Task<void> SessionCore::renew_token(std::shared_ptr<SessionCore> self,
                                             std::shared_ptr<Channel> channel,
                                             uint32_t lifetime_ms) {
    while (channel->alive) {
        channel->renew_timer.expires_after(std::chrono::milliseconds(lifetime_ms) * 3 / 4);
        boost::system::error_code ec;
        co_await channel->renew_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!channel->alive) {
            break;
        }
        OpenSecureChannelRequest renew;
        renew.client_protocol_version = 0;
        renew.request_type = SecurityTokenRequestType::Renew;
        renew.security_mode = MessageSecurityMode::None;
        renew.client_nonce = ByteString(std::vector<uint8_t>{});
        renew.requested_lifetime = to_ms(self->settings_->channel_lifetime);
        Exchange answer = co_await self->exchange(channel, ChannelMessage::Open, renew);
        auto* renewed = std::get_if<OpenSecureChannelResponse>(&answer.message);
        if (answer.status.is_bad() || renewed == nullptr) {
            channel->fail(answer.status.is_bad() ? answer.status : status::BadUnknownResponse);
            break;
        }
        channel->link.set_security_token(renewed->security_token.channel_id,
                                         renewed->security_token.token_id);
        if (renewed->security_token.revised_lifetime > 0) {
            lifetime_ms = renewed->security_token.revised_lifetime;
        }
    }
}

void SessionCore::release() {
    std::optional<Strand> strand;
    {
        std::lock_guard lock(mutex_);
        release_requested_ = true;
        strand = strand_;
    }
    if (strand) {
        asio::post(*strand, [self = shared_from_this()] { self->on_release(); });
    }
}

void SessionCore::on_release() {
    if (channel_) {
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

std::optional<Strand> SessionCore::connected_strand(StatusCode& why_not) const {
    std::lock_guard lock(mutex_);
    if (state_ == SessionState::Connected && strand_) {
        return strand_;
    }
    why_not = state_ == SessionState::Ended ? status::BadSessionClosed : status::BadNotConnected;
    return std::nullopt;
}

runtime::Task<bool> SessionCore::wait_for_connection() {
    for (;;) {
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
