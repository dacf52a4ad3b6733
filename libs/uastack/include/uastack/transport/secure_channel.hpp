#pragma once

// Secure channel state with security policy None: channel and token ids, issuing and renewing
// tokens (OpenSecureChannel), their lifetime, and which token ids are accepted.

#include <chrono>
#include <cstdint>
#include <optional>

#include "runtime/result.hpp"
#include "uastack/messages.hpp"
#include "uastack/transport/chunking.hpp"

namespace uastack::transport {

using SteadyClock = std::chrono::steady_clock;

// Checks the asymmetric security header of an OPN chunk: policy None, no certificates.
// BadSecurityPolicyRejected otherwise.
StatusCode check_security_none(const AsymmetricSecurityHeader& header);

struct ServerChannelSettings {
    uint32_t min_token_lifetime_ms = 10'000;
    uint32_t max_token_lifetime_ms = 3'600'000;
};

class ServerSecureChannel {
  public:
    explicit ServerSecureChannel(uint32_t channel_id, ServerChannelSettings settings = {})
        : channel_id_(channel_id), settings_(settings) {}

    // Answers an OpenSecureChannel request: Issue on a new channel, Renew on an open one.
    // The response goes back as OPN with the request's request id. Errors (to be sent as ERR,
    // then close): BadProtocolVersionUnsupported, BadSecurityModeRejected,
    // BadRequestTypeInvalid (Issue twice, Renew before Issue), BadSecurityPolicyRejected.
    runtime::Result<OpenSecureChannelResponse, StatusCode> open(
        const OpenSecureChannelRequest& request, const AsymmetricSecurityHeader& header,
        SteadyClock::time_point now = SteadyClock::now());

    bool is_open() const { return current_.has_value(); }
    uint32_t channel_id() const { return channel_id_; }
    uint32_t token_id() const { return current_ ? current_->token_id : 0; }

    // Whether a MSG/CLO with `token_id` is accepted: the current token, or the previous one
    // until the client has used the new one or the previous has expired.
    // BadSecureChannelTokenUnknown otherwise; BadSecureChannelIdInvalid for another channel.
    StatusCode check_token(uint32_t channel_id, uint32_t token_id,
                           SteadyClock::time_point now = SteadyClock::now());

    // True once the current token's lifetime (plus 25 % grace) has passed without renewal.
    bool expired(SteadyClock::time_point now = SteadyClock::now()) const;

  private:
    struct Token {
        uint32_t token_id;
        SteadyClock::time_point created;
        uint32_t lifetime_ms;
        SteadyClock::time_point expires() const {
            return created + std::chrono::milliseconds(lifetime_ms + lifetime_ms / 4);
        }
    };
    uint32_t channel_id_;
    ServerChannelSettings settings_;
    uint32_t next_token_id_ = 1;
    std::optional<Token> current_;
    std::optional<Token> previous_;
};

class ClientSecureChannel {
  public:
    // The request to send as OPN (channel id 0 in the chunk for Issue).
    OpenSecureChannelRequest make_request(SecurityTokenRequestType type,
                                          uint32_t requested_lifetime_ms,
                                          uint32_t request_handle) const;
    // Takes the server's answer. Errors: the service result when bad, BadSecurityModeRejected,
    // BadSecureChannelIdInvalid when a renewal changes the channel id.
    StatusCode accept_response(const OpenSecureChannelResponse& response,
                               SteadyClock::time_point now = SteadyClock::now());

    bool is_open() const { return token_.has_value(); }
    uint32_t channel_id() const { return token_ ? token_->channel_id : 0; }
    uint32_t token_id() const { return token_ ? token_->token_id : 0; }
    uint32_t revised_lifetime_ms() const { return token_ ? token_->revised_lifetime : 0; }
    // When to renew: after 75 % of the token's lifetime.
    SteadyClock::time_point renew_at() const { return renew_at_; }
    bool renewal_due(SteadyClock::time_point now = SteadyClock::now()) const {
        return token_ && now >= renew_at_;
    }

  private:
    std::optional<ChannelSecurityToken> token_;
    SteadyClock::time_point renew_at_{};
};

}  // namespace uastack::transport
