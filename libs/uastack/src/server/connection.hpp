#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "runtime/executor.hpp"
#include "server_state.hpp"

namespace uastack::server::detail {

// Accepts connections on `acceptor` and serves each in a task of its own until the server is
// cancelled; then closes the acceptor and every connection and returns once they are gone.
runtime::Task<void> serve(std::shared_ptr<ServerState> state,
                          boost::asio::ip::tcp::acceptor acceptor);

}  // namespace uastack::server::detail
