/*
 * A loopback TCP echo that serves as a latency reference. The constructor listens on a free port,
 * spawns a coroutine on the server executor that echoes fixed-size messages from a single peer,
 * and then connects the client socket. Each round_trip sends one whole message and waits for all
 * of it to return.
 */
#include "tcp_echo.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace bench {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Accepts exactly one peer, then echoes until the first error, such as the peer's shutdown.
runtime::Task<void> echo(tcp::acceptor acceptor, std::size_t message_size) {
    boost::system::error_code ec;
    tcp::socket peer =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    peer.set_option(tcp::no_delay(true), ec);
    std::vector<std::uint8_t> buffer(message_size);
    while (!ec) {
        co_await asio::async_read(peer, asio::buffer(buffer),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            co_await asio::async_write(peer, asio::buffer(buffer),
                                       asio::redirect_error(asio::use_awaitable, ec));
        }
    }
}

}  // namespace

TcpEcho::TcpEcho(asio::any_io_executor server, asio::any_io_executor client,
                 std::size_t message_size)
    : socket_(client), out_(message_size, 0x5a), in_(message_size) {
    // Port 0 picks a free port. Since the acceptor is already listening, the connect below
    // succeeds even before the spawned coroutine runs.
    tcp::acceptor acceptor(server, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    runtime::spawn(server, echo(std::move(acceptor), message_size));
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(tcp::no_delay(true));
}

// Shutdown makes the echo's pending read fail, which ends its loop.
TcpEcho::~TcpEcho() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
}

runtime::Task<void> TcpEcho::round_trip() {
    co_await asio::async_write(socket_, asio::buffer(out_), asio::use_awaitable);
    // Completes only once in_ is full, so the whole message has come back.
    co_await asio::async_read(socket_, asio::buffer(in_), asio::use_awaitable);
}

}  // namespace bench
