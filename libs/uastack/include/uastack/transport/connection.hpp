#pragma once

// An async UA TCP connection over a TCP socket: the Hello/Acknowledge handshake for either side,
// reading whole (reassembled) messages and writing messages as chunks, Error messages and
// closing. Built from small awaitable operations; no threads of its own.
//
// Use: one task reads (read_message) while any number of tasks write (write_message); writes are
// serialized so the chunks of one message stay together and sequence numbers follow wire order.
// For full thread safety give the socket a strand executor (asio::make_strand) and run the
// connection's tasks on it. close() may be called from anywhere; it ends pending operations.
// A Connection is always held by shared_ptr; every operation keeps it alive until it returns,
// so an operation left running after a time-out (runtime::with_timeout) is safe.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/executor.hpp"
#include "runtime/result.hpp"
#include "uastack/encoding/message_codec.hpp"
#include "uastack/transport/chunking.hpp"
#include "uastack/transport/endpoint_url.hpp"
#include "uastack/transport/own_clients.hpp"
#include "uastack/transport/secure_channel.hpp"
#include "uastack/transport/ua_tcp.hpp"

namespace uastack::transport {

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    using tcp = boost::asio::ip::tcp;

    static std::shared_ptr<Connection> create(tcp::socket socket, TransportLimits limits = {});

    // Client: resolves and connects to the URL's host and port (parse_endpoint_url), then does
    // the handshake. BadTcpEndpointUrlInvalid (bad URL, unknown host), BadConnectionRejected
    // (refused or unreachable), or the handshake's errors.
    static runtime::Task<runtime::Result<std::shared_ptr<Connection>, StatusCode>> connect(
        std::string endpoint_url, TransportLimits limits = {});
    // The first half of connect(): resolves and connects, without the handshake, so that a
    // caller can hold the connection (and close it) while the peer has yet to answer the Hello.
    // With `own`, a socket to a loopback address is bound before it connects and its local
    // endpoint is recorded there until the connection closes.
    static runtime::Task<runtime::Result<std::shared_ptr<Connection>, StatusCode>> open(
        std::string endpoint_url, TransportLimits limits = {},
        std::shared_ptr<OwnClients> own = nullptr);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Server side of the handshake: reads the Hello, negotiates, writes the Acknowledge. On a
    // bad first message an Error is sent and the connection closed. Bound its time with
    // runtime::with_timeout and close() on time-out.
    runtime::Task<runtime::Result<HelloMessage, StatusCode>> accept_hello();
    // Client side: writes a Hello for `endpoint_url`, reads the Acknowledge. An Error from the
    // server yields its status (reason in last_error()).
    runtime::Task<runtime::Result<AcknowledgeMessage, StatusCode>> send_hello(
        std::string endpoint_url);

    // Reads chunks until one message (MSG, OPN, CLO) is complete or aborted. Errors:
    // BadConnectionClosed when the peer closed or the socket failed; the status of an Error
    // message received (see last_error()); BadTcpMessageTooLarge, BadTcpMessageTypeInvalid,
    // BadDecodingError, BadSequenceNumberInvalid ... for bad input, after which an Error message
    // has been sent and the connection closed.
    runtime::Task<runtime::Result<ReceivedMessage, StatusCode>> read_message();

    // Writes `body` as one message in chunks: OPN with the asymmetric header of policy None, MSG
    // and CLO with the current token id. BadTcpMessageTooLarge when the body is beyond what the
    // peer accepts (nothing is written; the connection stays open); BadConnectionClosed when the
    // write failed.
    runtime::Task<StatusCode> write_message(MessageType type, uint32_t request_id,
                                            std::vector<uint8_t> body);
    // Encodes a service message (encoding id + body) and writes it.
    template <class T>
    runtime::Task<StatusCode> write_service_message(MessageType type, uint32_t request_id,
                                                    const T& message) {
        return write_message(type, request_id, encode_message(message));
    }

    // Writes an Error message and closes the connection.
    runtime::Task<void> send_error(StatusCode error, std::string reason);
    // Closes the socket; pending reads and writes end with BadConnectionClosed.
    void close();
    bool is_open() const { return open_.load(); }

    // The ids written into outgoing chunks (set after OpenSecureChannel).
    void set_channel(uint32_t channel_id, uint32_t token_id) {
        channel_id_.store(channel_id);
        token_id_.store(token_id);
    }
    uint32_t channel_id() const { return channel_id_.load(); }
    uint32_t token_id() const { return token_id_.load(); }
    // Request ids for outgoing requests: 1, 2, 3 ...
    uint32_t next_request_id();

    const NegotiatedLimits& limits() const { return negotiated_; }
    const DecodeLimits& decode_limits() const { return ours_.decode; }
    // The Error message received last (or sent, after send_error).
    const ErrorMessage& last_error() const { return last_error_; }
    tcp::endpoint remote_endpoint() const;
    tcp::socket::executor_type get_executor() { return socket_.get_executor(); }

  private:
    Connection(tcp::socket socket, TransportLimits limits);

    struct RawChunk {
        MessageHeader header;
        std::vector<uint8_t> bytes;  // the whole chunk, header included
    };
    runtime::Task<runtime::Result<RawChunk, StatusCode>> read_chunk();
    runtime::Task<StatusCode> write_raw(std::vector<std::vector<uint8_t>> buffers);
    // Sends an Error message (unless the connection is already gone), closes, yields `error`.
    runtime::Task<StatusCode> fail(StatusCode error, std::string reason);

    tcp::socket socket_;
    TransportLimits ours_;
    NegotiatedLimits negotiated_;
    ChunkAssembler assembler_;
    SequenceCounter send_sequence_;
    runtime::AsyncMutex write_mutex_;
    std::atomic<bool> open_{true};
    std::atomic<uint32_t> channel_id_{0};
    std::atomic<uint32_t> token_id_{0};
    std::atomic<uint32_t> next_request_id_{1};
    ErrorMessage last_error_;
    OwnClients::Entry own_entry_;
};

// Client: sends OpenSecureChannel (Issue or Renew) as OPN and reads the OPN answer; for use
// while no other task reads the connection. Sets the connection's channel and token ids.
runtime::Task<runtime::Result<OpenSecureChannelResponse, StatusCode>> open_secure_channel(
    Connection& connection, ClientSecureChannel& channel, SecurityTokenRequestType type,
    uint32_t requested_lifetime_ms);

// Client: sends CloseSecureChannel as CLO and closes the connection.
runtime::Task<void> close_secure_channel(Connection& connection);

}  // namespace uastack::transport
