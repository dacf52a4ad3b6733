#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/executor.hpp"
#include "runtime/result.hpp"
#include "uastack/client/identity.hpp"
#include "uastack/client/session.hpp"
#include "uastack/client/settings.hpp"
#include "uastack/messages.hpp"
#include "uastack/transport/chunking.hpp"

namespace uastack::client {

// The server endpoint a session is made for. Only security policy None with message security
// mode None is supported.
struct EndpointSpec {
    std::string url;
    std::string security_policy_uri{transport::kSecurityPolicyNone};
    MessageSecurityMode mode = MessageSecurityMode::None;
};

// A session and the task that drives it. The caller spawns `event_loop` (e.g. with
// runtime::spawn_with_handle); it ends after the session is released or ends for good.
struct NewSession {
    std::shared_ptr<Session> session;
    runtime::Task<void> event_loop;
};

namespace detail {
class CertificateStore;
}

class Client {
  public:
    // The client, or the complaints about the settings.
    static runtime::Result<Client, std::vector<std::string>> build(ClientSettings settings);

    // Makes a session for `endpoint` without talking to the server. A URL that does not parse,
    // or a security policy or mode other than None, is refused here with a text.
    runtime::Result<NewSession, std::string> new_session(EndpointSpec endpoint,
                                                         Identity identity) const;

    const ClientSettings& settings() const { return *settings_; }

  private:
    Client(std::shared_ptr<const ClientSettings> settings,
           std::shared_ptr<detail::CertificateStore> certificates);

    std::shared_ptr<const ClientSettings> settings_;
    std::shared_ptr<detail::CertificateStore> certificates_;
};

}  // namespace uastack::client
