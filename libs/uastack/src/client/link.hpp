#pragma once

// One TCP connection with its secure channel (policy None), as the client's session core uses
// it. The only part of the client that knows the transport.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/executor.hpp"
#include "runtime/result.hpp"
#include "runtime/timeout.hpp"
#include "uastack/client/endpoint_url.hpp"
#include "uastack/messages.hpp"
#include "uastack/types.hpp"

namespace uastack::client::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

enum class ChannelMessage { Open, Message, Close };

struct IncomingMessage {
    ChannelMessage kind = ChannelMessage::Message;
    uint32_t request_id = 0;
    std::vector<uint8_t> body;  // encoding id + structure
};

class ClientLink {
  public:
    explicit ClientLink(Strand strand);
    ~ClientLink();
    ClientLink(const ClientLink&) = delete;
    ClientLink& operator=(const ClientLink&) = delete;

    // Resolves the host, connects and exchanges Hello/Acknowledge, all within `limit`, never
    // blocking a thread. Errors: BadConnectionRejected (refused, unreachable), BadTimeout,
    // BadTcpEndpointUrlInvalid (unknown host), the server's Error message code,
    // BadConnectionClosed.
    runtime::Task<StatusCode> open(EndpointUrl address, std::string endpoint_url,
                                   runtime::Clock::duration limit);

    // Sends one message (split into chunks as negotiated). Sends are queued, never interleaved.
    runtime::Task<StatusCode> send(ChannelMessage kind, uint32_t request_id,
                                   const AnyMessage& message);

    // The next whole message from the server; an Error message from the server, a closed or
    // broken connection give a bad status (the server's code, or BadConnectionClosed).
    runtime::Task<runtime::Result<IncomingMessage, StatusCode>> receive();

    // The channel and token that following sends carry.
    void set_security_token(uint32_t channel_id, uint32_t token_id);

    // Ends the connection at once; waiting operations fail.
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace uastack::client::detail
