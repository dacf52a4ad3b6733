#pragma once

// The in-app client's connections, shared by the application's client and its built-in server:
// the server serves them on the client's own thread and every other peer as an outside one.

#include <memory>

#include "uastack/transport/own_clients.hpp"

namespace zq_opcua {

inline const std::shared_ptr<uastack::transport::OwnClients>& own_clients() {
    static const auto registry = uastack::transport::OwnClients::create();
    return registry;
}

}  // namespace zq_opcua
