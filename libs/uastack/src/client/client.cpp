/*
 * Builds a client from its settings and hands out sessions that share those settings and one
 * certificate store. build first collects every validation complaint, then opens the certificate
 * folder, turning its single error into a one-item list. new_session checks the endpoint URL,
 * security policy and message mode, then creates a session core and returns a Session handle
 * together with the task that runs the core's loop.
 */
#include "uastack/client/client.hpp"

#include "certificate_store.hpp"
#include "session_core.hpp"

namespace uastack::client {

Client::Client(std::shared_ptr<const ClientSettings> settings,
               std::shared_ptr<detail::CertificateStore> certificates)
    : settings_(std::move(settings)), certificates_(std::move(certificates)) {}

runtime::Result<Client, std::vector<std::string>> Client::build(ClientSettings settings) {
    std::vector<std::string> complaints = validate(settings);
    if (!complaints.empty()) {
        return runtime::Err(std::move(complaints));
    }
    auto store =
        detail::CertificateStore::open(settings.pki_dir, settings.create_sample_keypair,
                                       settings.application_name, settings.application_uri);
    if (!store) {
        return runtime::Err(std::vector<std::string>{store.error()});
    }
    // The settings become shared and const, so every session made by new_session reads the same
    // copy.
    return Client(std::make_shared<const ClientSettings>(std::move(settings)), std::move(*store));
}

runtime::Result<NewSession, std::string> Client::new_session(EndpointSpec endpoint,
                                                             Identity identity) const {
    auto address = transport::parse_endpoint_url(endpoint.url);
    if (!address) {
        return runtime::Err(address.error());
    }
    // Only policy None and mode None pass; anything else is refused here, before any connection is
    // tried.
    if (endpoint.security_policy_uri != transport::kSecurityPolicyNone) {
        return runtime::Err("security policy \"" + endpoint.security_policy_uri +
                            "\" is not supported (only " +
                            std::string(transport::kSecurityPolicyNone) + ")");
    }
    if (endpoint.mode != MessageSecurityMode::None) {
        return runtime::Err("message security mode " + std::string(to_string(endpoint.mode)) +
                            " is not supported (only None)");
    }
    auto core = std::make_shared<detail::SessionCore>(settings_, std::move(endpoint),
                                                      std::move(identity), certificates_);
    // The Session only connects once the caller runs the returned task, since run is where the
    // loop starts.
    NewSession made{std::shared_ptr<Session>(new Session(core)), detail::SessionCore::run(core)};
    return made;
}

}  // namespace uastack::client
