#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "uastack/transport/own_clients.hpp"

namespace uastack::client {

// Everything a client needs before it talks to any server.
struct ClientSettings {
    std::string application_name;
    std::string application_uri;
    // Certificate folder. Laid out as own/, trusted/ and rejected/ when the client first uses it.
    std::string pki_dir = "pki";
    // Make a self-signed application certificate and key in own/ when there is none yet.
    bool create_sample_keypair = true;
    // Accept (and record in trusted/) server certificates the folder does not know yet.
    bool trust_server_certs = false;
    // How many times a session tries again after a failed or lost connection; 0 = never.
    uint32_t session_retry_limit = 3;
    // Pause before each retry.
    std::chrono::milliseconds retry_delay{1000};
    // Longest wait for any single answer from the server (connect, handshake, service call).
    std::chrono::milliseconds request_timeout{10000};
    // Session time-out asked of the server; the session is kept alive well within it.
    std::chrono::milliseconds session_timeout{60000};
    // Secure channel token lifetime asked of the server; renewed at 75% of the granted lifetime.
    std::chrono::milliseconds channel_lifetime{3600000};
    // Where the client's connections to a loopback address are recorded, so that a server of
    // the same application serves them on the client's own thread (none: not recorded).
    std::shared_ptr<transport::OwnClients> own_clients;
};

// The complaints about `settings`, empty when they are usable.
std::vector<std::string> validate(const ClientSettings& settings);

}  // namespace uastack::client
