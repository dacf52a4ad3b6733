/*
 * Wraps one TCP connection for the session core. open resolves the host, connects and exchanges
 * Hello/Acknowledge under a watchdog timer. send and receive translate between ChannelMessage
 * kinds and the transport's message types. Impl holds the socket until a Connection takes it over,
 * plus the resolver, the set-up timer and the timed_out and closed flags that the watchdog and
 * close set. close runs at most once, also from the destructor; after it, open, send and receive
 * fail with BadConnectionClosed.
 */
#include "link.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "uastack/encoding/message_codec.hpp"
#include "uastack/status_codes.hpp"
#include "uastack/transport/connection.hpp"

namespace uastack::client::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct ClientLink::Impl {
    explicit Impl(Strand s) : socket(s), resolver(s), watchdog(s) {}

    tcp::socket socket;  // until the connection takes it over
    tcp::resolver resolver;
    asio::steady_timer watchdog;  // bounds the connection set-up
    std::shared_ptr<transport::Connection> connection;
    // Set only by the watchdog, so open can tell a time-out from an explicit close.
    bool timed_out = false;
    // Set only by close; open, send and receive check it before doing anything.
    bool closed = false;

    // Cancelling the resolve and closing the socket or connection makes any await in open finish
    // with an error, which interrupted() then explains.
    void end() {
        error_code ignored;
        resolver.cancel();
        socket.close(ignored);
        if (connection) {
            connection->close();
        }
    }
};

ClientLink::ClientLink(Strand strand) : impl_(std::make_unique<Impl>(strand)) {}

ClientLink::~ClientLink() {
    close();
}

runtime::Task<StatusCode> ClientLink::open(EndpointUrl address, std::string endpoint_url,
                                           runtime::Clock::duration limit) {
    Impl& link = *impl_;
    if (link.closed) {
        co_return status::BadConnectionClosed;
    }
    link.watchdog.expires_after(limit);
    // link is captured by reference and lives as long as impl_. A cancelled timer sets ec, so a
    // watchdog stopped by close or by StopWatchdog does nothing.
    link.watchdog.async_wait([&link](error_code ec) {
        if (!ec && !link.closed) {
            link.timed_out = true;
            link.end();
        }
    });
    // Cancels the watchdog on every way out of open, including the early co_returns.
    struct StopWatchdog {
        asio::steady_timer& timer;
        ~StopWatchdog() { timer.cancel(); }
    } stop_watchdog{link.watchdog};
    // Checked after each await and before ec, so a time-out reports BadTimeout and a close reports
    // BadConnectionClosed, not the abort error that end() caused.
    auto interrupted = [&link]() -> std::optional<StatusCode> {
        if (link.timed_out) {
            return status::BadTimeout;
        }
        if (link.closed) {
            return status::BadConnectionClosed;
        }
        return std::nullopt;
    };

    error_code ec;
    auto endpoints = co_await link.resolver.async_resolve(
        address.host, std::to_string(address.port), asio::redirect_error(asio::use_awaitable, ec));
    if (auto why = interrupted()) {
        co_return *why;
    }
    if (ec) {
        co_return status::BadTcpEndpointUrlInvalid;  // the host name does not resolve
    }
    co_await asio::async_connect(link.socket, endpoints,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (auto why = interrupted()) {
        co_return *why;
    }
    if (ec) {
        co_return status::BadConnectionRejected;
    }
    // Turns off Nagle's algorithm so small requests go out at once; a failure here is not checked.
    link.socket.set_option(tcp::no_delay(true), ec);
    // The socket moves into the connection; from here on end() closes the connection instead.
    link.connection = transport::Connection::create(std::move(link.socket));

    auto acknowledged = co_await link.connection->send_hello(std::move(endpoint_url));
    if (auto why = interrupted()) {
        co_return *why;
    }
    if (!acknowledged) {
        co_return acknowledged.error();
    }
    co_return StatusCode{};
}

runtime::Task<StatusCode> ClientLink::send(ChannelMessage kind, uint32_t request_id,
                                           const AnyMessage& message) {
    // The local copy keeps the connection alive through the write even if close runs meanwhile.
    auto connection = impl_->connection;
    if (impl_->closed || !connection) {
        co_return status::BadConnectionClosed;
    }
    // Open and Close map to the secure-channel message types; everything else is a plain Message.
    const auto type = kind == ChannelMessage::Open    ? transport::MessageType::OpenChannel
                      : kind == ChannelMessage::Close ? transport::MessageType::CloseChannel
                                                      : transport::MessageType::Message;
    co_return co_await connection->write_message(type, request_id, encode_message(message));
}

runtime::Task<runtime::Result<IncomingMessage, StatusCode>> ClientLink::receive() {
    auto connection = impl_->connection;
    if (impl_->closed || !connection) {
        co_return runtime::Err(status::BadConnectionClosed);
    }
    auto received = co_await connection->read_message();
    if (!received) {
        co_return runtime::Err(received.error());
    }
    IncomingMessage message;
    // The reverse of the mapping in send.
    message.kind = received->type == transport::MessageType::OpenChannel ? ChannelMessage::Open
                   : received->type == transport::MessageType::CloseChannel
                       ? ChannelMessage::Close
                       : ChannelMessage::Message;
    message.request_id = received->request_id;
    message.body = std::move(received->body);  // empty for an aborted message
    co_return message;
}

// Does nothing before open has made a connection, and the token is not kept for later.
void ClientLink::set_security_token(uint32_t channel_id, uint32_t token_id) {
    if (impl_->connection) {
        impl_->connection->set_channel(channel_id, token_id);
    }
}

void ClientLink::close() {
    // Returns at once when already closed, so the destructor's call after an explicit close does
    // nothing.
    if (!impl_ || impl_->closed) {
        return;
    }
    impl_->closed = true;
    // Cancelling the watchdog before end() means its handler sees an error and leaves timed_out
    // unset, so an interrupted open reports BadConnectionClosed.
    impl_->watchdog.cancel();
    impl_->end();
}

}  // namespace uastack::client::detail
