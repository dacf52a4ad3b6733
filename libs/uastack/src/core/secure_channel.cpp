/*
 * Holds the secure channel token state for the None security policy only.
 * ServerSecureChannel::open checks the policy, version and mode of an OpenSecureChannel request
 * and issues or renews a token, keeping the previous one until the client shows it has moved on;
 * check_token then validates ids on incoming messages. ClientSecureChannel builds requests and
 * records the server's token and the time to renew it.
 */
#include "uastack/transport/secure_channel.hpp"

#include <algorithm>

#include "uastack/status_codes.hpp"

namespace uastack::transport {

StatusCode check_security_none(const AsymmetricSecurityHeader& header) {
    if (header.security_policy_uri.str() != kSecurityPolicyNone) {
        return status::BadSecurityPolicyRejected;
    }
    return status::Good;
}

runtime::Result<OpenSecureChannelResponse, StatusCode> ServerSecureChannel::open(
    const OpenSecureChannelRequest& request, const AsymmetricSecurityHeader& header,
    SteadyClock::time_point now) {
    if (auto s = check_security_none(header); s.is_bad()) {
        return runtime::Err(s);
    }
    // A higher client version passes and the server replies with its own version; only a lower one
    // is refused.
    if (request.client_protocol_version != kProtocolVersion) {
        // Newer clients speak version 0 too; only a lower, unknown version is refused.
        if (request.client_protocol_version < kProtocolVersion) {
            return runtime::Err(status::BadProtocolVersionUnsupported);
        }
    }
    if (request.security_mode != MessageSecurityMode::None) {
        return runtime::Err(status::BadSecurityModeRejected);
    }
    bool renew = request.request_type == SecurityTokenRequestType::Renew;
    // An Issue request is accepted only while no channel is open and a Renew only while one is, so
    // reissuing or renewing a closed channel gives BadRequestTypeInvalid.
    if (renew != is_open()) {
        return runtime::Err(status::BadRequestTypeInvalid);
    }
    // With a minimum of 10000 and a maximum of 3600000, a request for 0 gets 10000 and one for
    // 9000000 gets 3600000.
    uint32_t lifetime = std::clamp(request.requested_lifetime, settings_.min_token_lifetime_ms,
                                   settings_.max_token_lifetime_ms);
    Token token{next_token_id_++, now, lifetime};
    // Token ids skip 0 when the counter wraps, so 0 never identifies a live token.
    if (next_token_id_ == 0) {
        next_token_id_ = 1;
    }
    if (current_) {
        // The old token stays valid as previous_ so messages already in flight with it are still
        // accepted.
        previous_ = current_;
    }
    current_ = token;

    OpenSecureChannelResponse response;
    response.response_header.timestamp = DateTime::now();
    response.response_header.request_handle = request.request_header.request_handle;
    response.server_protocol_version = kProtocolVersion;
    response.security_token.channel_id = channel_id_;
    response.security_token.token_id = token.token_id;
    response.security_token.created_at = DateTime::now();
    response.security_token.revised_lifetime = lifetime;
    response.server_nonce = ByteString(std::vector<uint8_t>{});
    return response;
}

StatusCode ServerSecureChannel::check_token(uint32_t channel_id, uint32_t token_id,
                                            SteadyClock::time_point now) {
    if (channel_id != channel_id_) {
        return status::BadSecureChannelIdInvalid;
    }
    if (current_ && token_id == current_->token_id) {
        previous_.reset();  // the client has moved to the new token
        return status::Good;
    }
    // The previous token is accepted only until its own expiry, even when the client has not yet
    // used the new one.
    if (previous_ && token_id == previous_->token_id && now < previous_->expires()) {
        return status::Good;
    }
    return status::BadSecureChannelTokenUnknown;
}

bool ServerSecureChannel::expired(SteadyClock::time_point now) const {
    return current_ && now >= current_->expires();
}

OpenSecureChannelRequest ClientSecureChannel::make_request(SecurityTokenRequestType type,
                                                           uint32_t requested_lifetime_ms,
                                                           uint32_t request_handle) const {
    OpenSecureChannelRequest request;
    request.request_header.timestamp = DateTime::now();
    request.request_header.request_handle = request_handle;
    request.request_header.timeout_hint = 10'000;
    request.client_protocol_version = kProtocolVersion;
    request.request_type = type;
    request.security_mode = MessageSecurityMode::None;
    request.client_nonce = ByteString(std::vector<uint8_t>{});
    request.requested_lifetime = requested_lifetime_ms;
    return request;
}

StatusCode ClientSecureChannel::accept_response(const OpenSecureChannelResponse& response,
                                                SteadyClock::time_point now) {
    // A bad service result is passed back and the current token is kept.
    if (response.response_header.service_result.is_bad()) {
        return response.response_header.service_result;
    }
    // A renewal must keep the channel id of the first response; only the first response sets it.
    if (token_ && response.security_token.channel_id != token_->channel_id) {
        return status::BadSecureChannelIdInvalid;
    }
    token_ = response.security_token;
    // Renewal is due at three quarters of the lifetime, with 1000 ms as the floor: 600000 gives
    // 450000 ms, 0 gives 750 ms, and the 64-bit product keeps 0xFFFFFFFF * 3 from overflowing.
    uint32_t lifetime = std::max<uint32_t>(response.security_token.revised_lifetime, 1000);
    renew_at_ = now + std::chrono::milliseconds(uint64_t{lifetime} * 3 / 4);
    return status::Good;
}

}  // namespace uastack::transport
