/*
 * Runs one OPC UA TCP transport connection over an Asio socket with coroutines. A client gets one
 * from connect, which opens the socket through open and then runs the Hello/Acknowledge exchange
 * in send_hello. A server wraps an accepted socket with create and calls accept_hello. Both
 * handshakes set negotiated_ and rebuild assembler_, after which read_message joins chunks into
 * whole messages and write_message splits bodies into chunks while holding write_mutex_. Protocol
 * errors go through fail and send_error and end in close, which runs once because of open_. The
 * free functions at the end run OpenSecureChannel and CloseSecureChannel on a Connection.
 */
#include "uastack/transport/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "uastack/status_codes.hpp"

namespace uastack::transport {

namespace asio = boost::asio;
using runtime::Err;
using runtime::Result;
using runtime::Task;

namespace {
// Completion token that returns the error code as the first tuple element instead of throwing, so
// every await below checks errors by value.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}

Connection::Connection(tcp::socket socket, TransportLimits limits)
    : socket_(std::move(socket)), ours_(limits) {
    // Until a handshake runs, negotiated_ mirrors our own limits, so read_chunk can already judge
    // the first header against a receive buffer size.
    negotiated_.receive_buffer_size = ours_.receive_buffer_size;
    negotiated_.send_buffer_size = ours_.send_buffer_size;
    negotiated_.max_receive_message_size = ours_.max_message_size;
    negotiated_.max_receive_chunk_count = ours_.max_chunk_count;
    boost::system::error_code ec;
    // TCP_NODELAY is best effort; a failure is left in ec and ignored.
    socket_.set_option(tcp::no_delay(true), ec);
}

// The socket is closed again here as well as in close, and any error is ignored, so destruction
// never throws.
Connection::~Connection() {
    boost::system::error_code ec;
    socket_.close(ec);
}

std::shared_ptr<Connection> Connection::create(tcp::socket socket, TransportLimits limits) {
    return std::shared_ptr<Connection>(new Connection(std::move(socket), limits));
}

// Client entry point: any failure of open is returned as it is, and a failed Hello/Acknowledge
// closes the new connection before the status is returned.
Task<Result<std::shared_ptr<Connection>, StatusCode>> Connection::connect(std::string endpoint_url,
                                                                          TransportLimits limits) {
    auto opened = co_await open(endpoint_url, limits);
    if (!opened) {
        co_return opened;
    }
    auto connection = std::move(*opened);
    auto ack = co_await connection->send_hello(endpoint_url);
    if (!ack) {
        connection->close();
        co_return Err(ack.error());
    }
    co_return connection;
}

// Resolves the URL and tries each resolved endpoint in order until one connects; a URL that fails
// to parse or resolve gives BadTcpEndpointUrlInvalid, and a run with no successful connect gives
// BadConnectionRejected.
Task<Result<std::shared_ptr<Connection>, StatusCode>> Connection::open(
    std::string endpoint_url, TransportLimits limits, std::shared_ptr<OwnClients> own) {
    auto url = parse_endpoint_url(endpoint_url);
    if (!url) {
        co_return Err(status::BadTcpEndpointUrlInvalid);
    }
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(url->host, std::to_string(url->port), kNoThrow);
    if (resolve_error) {
        co_return Err(status::BadTcpEndpointUrlInvalid);
    }
    tcp::socket socket(ex);
    OwnClients::Entry entry;
    bool connected = false;
    for (const auto& candidate : endpoints) {
        const tcp::endpoint target = candidate.endpoint();
        boost::system::error_code ec;
        // Clears whatever the previous failed candidate left on the socket, so open starts from a
        // fresh descriptor.
        socket.close(ec);
        socket.open(target.protocol(), ec);
        if (ec) {
            continue;
        }
        // Bound first, so that the endpoint is known before the server can accept the peer.
        if (own && target.address().is_loopback()) {
            socket.bind(tcp::endpoint(target.address(), 0), ec);
            auto local = ec ? tcp::endpoint() : socket.local_endpoint(ec);
            if (!ec) {
                entry = own->add(local, ex);
            }
        }
        auto [connect_error] = co_await socket.async_connect(target, kNoThrow);
        if (!connect_error) {
            connected = true;
            break;
        }
        // Removes the registration for the failed local endpoint, so own never keeps an entry for
        // a socket that did not connect.
        entry.release();
    }
    if (!connected) {
        co_return Err(status::BadConnectionRejected);
    }
    auto connection = create(std::move(socket), limits);
    // Moves the registration into the connection, so it lasts until close or destruction releases
    // it.
    connection->own_entry_ = std::move(entry);
    co_return connection;
}

// Hands out request ids but never 0: when the counter wraps, the 0 it returns is thrown away and
// the next value is taken, so after 0xFFFFFFFF the next id is 1.
uint32_t Connection::next_request_id() {
    uint32_t id = next_request_id_.fetch_add(1);
    if (id == 0) {
        id = next_request_id_.fetch_add(1);
    }
    return id;
}

// Gives a default-constructed endpoint when the socket cannot report its peer, for example after
// close.
Connection::tcp::endpoint Connection::remote_endpoint() const {
    boost::system::error_code ec;
    auto endpoint = socket_.remote_endpoint(ec);
    return ec ? tcp::endpoint() : endpoint;
}

void Connection::close() {
    // Only the first caller passes this check, so the registration release and the posted shutdown
    // happen once however many paths call close.
    if (!open_.exchange(false)) {
        return;
    }
    own_entry_.release();
    // Run on the socket's executor, so that with a strand it never races a pending operation.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ec;
        self->socket_.shutdown(tcp::socket::shutdown_both, ec);
        self->socket_.close(ec);
    });
}

// Reads one chunk in two steps: first the fixed-size header, then the rest of the chunk into the
// same buffer, so bytes holds the whole chunk with its header at the start.
Task<Result<Connection::RawChunk, StatusCode>> Connection::read_chunk() {
    RawChunk chunk;
    chunk.bytes.resize(kMessageHeaderSize);
    auto [header_error, header_bytes] =
        co_await asio::async_read(socket_, asio::buffer(chunk.bytes), kNoThrow);
    (void)header_bytes;
    // Checking open_ after the await makes a close that happened during the read report
    // BadConnectionClosed even if the read itself completed.
    if (header_error || !open_.load()) {
        co_return Err(status::BadConnectionClosed);
    }
    // The header parser gets the negotiated receive buffer size, so it can refuse a message_size
    // against that limit before any body is read.
    auto header = parse_message_header(chunk.bytes, negotiated_.receive_buffer_size);
    if (!header) {
        co_return Err(header.error());
    }
    chunk.header = *header;
    // Growing the vector keeps the header bytes in place; the body is read directly after them.
    chunk.bytes.resize(header->message_size);
    auto [body_error, body_bytes] =
        co_await asio::async_read(socket_,
                                  asio::buffer(chunk.bytes.data() + kMessageHeaderSize,
                                               header->message_size - kMessageHeaderSize),
                                  kNoThrow);
    (void)body_bytes;
    if (body_error || !open_.load()) {
        co_return Err(status::BadConnectionClosed);
    }
    co_return chunk;
}

// Writes all buffers as one gathered write; the vector is owned by the coroutine frame, so the
// bytes stay valid across the await.
Task<StatusCode> Connection::write_raw(std::vector<std::vector<uint8_t>> buffers) {
    std::vector<asio::const_buffer> sequence;
    sequence.reserve(buffers.size());
    for (const auto& b : buffers) {
        sequence.emplace_back(asio::buffer(b));
    }
    auto [ec, written] = co_await asio::async_write(socket_, sequence, kNoThrow);
    (void)written;
    // A failed write leaves the stream in an unknown state, so the connection is closed and
    // callers only see BadConnectionClosed.
    if (ec) {
        close();
        co_return status::BadConnectionClosed;
    }
    co_return status::Good;
}

// Ends the connection on a protocol error and hands back the same code so callers can wrap it in
// Err. A closed connection cannot carry an Error message, so that case only closes.
Task<StatusCode> Connection::fail(StatusCode error, std::string reason) {
    if (error.value != status::BadConnectionClosed.value) {
        co_await send_error(error, std::move(reason));
    } else {
        close();
    }
    co_return error;
}

// Sends an Error message when the connection is still open and then always closes; self keeps the
// object alive across the awaits.
Task<void> Connection::send_error(StatusCode error, std::string reason) {
    auto self = shared_from_this();
    if (open_.load()) {
        // Recorded before the write, so last_error_ holds the reason even when the write fails.
        last_error_ = ErrorMessage{error, UaString(std::move(reason))};
        // The lock keeps the Error message from landing between the chunks of a message another
        // coroutine is writing.
        auto guard = co_await write_mutex_.lock();
        std::vector<std::vector<uint8_t>> buffers;
        buffers.push_back(encode_error(last_error_));
        co_await write_raw(std::move(buffers));
    }
    close();
}

// Server side of the handshake: the first chunk must be a valid Hello whose parameters
// negotiate_as_server accepts. Each failure sends an Error and closes through fail.
Task<Result<HelloMessage, StatusCode>> Connection::accept_hello() {
    auto self = shared_from_this();
    auto chunk = co_await read_chunk();
    if (!chunk) {
        co_return Err(co_await fail(chunk.error(), "invalid message header"));
    }
    if (chunk->header.type != MessageType::Hello) {
        co_return Err(co_await fail(status::BadTcpMessageTypeInvalid, "expected a Hello message"));
    }
    auto hello = decode_hello(std::span(chunk->bytes).subspan(kMessageHeaderSize));
    if (!hello) {
        co_return Err(co_await fail(hello.error(), "malformed Hello message"));
    }
    auto negotiation = negotiate_as_server(*hello, ours_);
    if (!negotiation) {
        co_return Err(co_await fail(negotiation.error(), "unacceptable Hello parameters"));
    }
    negotiated_ = negotiation->limits;
    // The assembler is rebuilt from the negotiated receive limits, so later read_message calls
    // enforce what was agreed in the Acknowledge and not our initial limits.
    assembler_ = ChunkAssembler(
        {negotiated_.max_receive_message_size, negotiated_.max_receive_chunk_count, 8});
    {
        auto guard = co_await write_mutex_.lock();
        std::vector<std::vector<uint8_t>> buffers;
        buffers.push_back(encode_acknowledge(negotiation->acknowledge));
        // A failed Acknowledge write has already closed the connection in write_raw, so the status
        // is returned without calling fail.
        if (auto s = co_await write_raw(std::move(buffers)); s.is_bad()) {
            co_return Err(s);
        }
    }
    co_return std::move(*hello);
}

// Client side of the handshake: writes the Hello, then expects either an Error, which closes and
// returns the peer's code, or an Acknowledge, which negotiate_as_client checks against the Hello
// that was sent.
Task<Result<AcknowledgeMessage, StatusCode>> Connection::send_hello(std::string endpoint_url) {
    auto self = shared_from_this();
    HelloMessage hello = make_hello(ours_, std::move(endpoint_url));
    {
        auto guard = co_await write_mutex_.lock();
        std::vector<std::vector<uint8_t>> buffers;
        buffers.push_back(encode_hello(hello));
        if (auto s = co_await write_raw(std::move(buffers)); s.is_bad()) {
            co_return Err(s);
        }
    }
    auto chunk = co_await read_chunk();
    if (!chunk) {
        co_return Err(co_await fail(chunk.error(), "invalid message header"));
    }
    auto body = std::span(chunk->bytes).subspan(kMessageHeaderSize);
    if (chunk->header.type == MessageType::Error) {
        auto error = decode_error(body);
        // The peer has already reported an error, so the connection is closed without sending an
        // Error back.
        close();
        if (!error) {
            co_return Err(status::BadDecodingError);
        }
        last_error_ = *error;
        co_return Err(error->error);
    }
    if (chunk->header.type != MessageType::Acknowledge) {
        co_return Err(co_await fail(status::BadTcpMessageTypeInvalid, "expected an Acknowledge"));
    }
    auto ack = decode_acknowledge(body);
    if (!ack) {
        co_return Err(co_await fail(ack.error(), "malformed Acknowledge message"));
    }
    auto limits = negotiate_as_client(hello, *ack);
    if (!limits) {
        co_return Err(co_await fail(limits.error(), "unacceptable Acknowledge parameters"));
    }
    negotiated_ = *limits;
    assembler_ = ChunkAssembler(
        {negotiated_.max_receive_message_size, negotiated_.max_receive_chunk_count, 8});
    co_return std::move(*ack);
}

// Reads chunks until the assembler completes a message; intermediate chunks only feed the
// assembler and the loop goes on.
Task<Result<ReceivedMessage, StatusCode>> Connection::read_message() {
    auto self = shared_from_this();
    for (;;) {
        auto chunk = co_await read_chunk();
        if (!chunk) {
            co_return Err(co_await fail(chunk.error(), "invalid message header"));
        }
        switch (chunk->header.type) {
            case MessageType::Error: {
                auto error = decode_error(std::span(chunk->bytes).subspan(kMessageHeaderSize));
                close();
                if (!error) {
                    co_return Err(status::BadDecodingError);
                }
                last_error_ = *error;
                // An Error message whose code is not bad is still a closed connection, so
                // BadConnectionClosed takes its place.
                co_return Err(error->error.is_bad() ? error->error : status::BadConnectionClosed);
            }
            case MessageType::Message:
            case MessageType::OpenChannel:
            case MessageType::CloseChannel:
                break;
            // Hello, Acknowledge and any other type are not valid after the handshake and end the
            // connection.
            default:
                co_return Err(
                    co_await fail(status::BadTcpMessageTypeInvalid, "unexpected message type"));
        }
        auto message = assembler_.add_chunk(chunk->bytes);
        if (!message) {
            co_return Err(co_await fail(message.error(), "invalid message chunk"));
        }
        // add_chunk succeeds with an empty value while more chunks of the same message are still
        // to come.
        if (message->has_value()) {
            co_return std::move(**message);
        }
    }
}

// Splits a body into chunks and writes them; a closed connection returns BadConnectionClosed
// before anything is encoded.
Task<StatusCode> Connection::write_message(MessageType type, uint32_t request_id,
                                           std::vector<uint8_t> body) {
    auto self = shared_from_this();
    if (!open_.load()) {
        co_return status::BadConnectionClosed;
    }
    ChunkPrefix prefix;
    prefix.type = type;
    // Channel and token ids are read atomically, so a set_channel from another coroutine takes
    // effect from the next message.
    prefix.channel_id = channel_id_.load();
    prefix.token_id = token_id_.load();
    prefix.request_id = request_id;
    // OpenChannel chunks carry an asymmetric security header, here the None policy; other types
    // keep the default prefix.
    if (type == MessageType::OpenChannel) {
        prefix.asymmetric = AsymmetricSecurityHeader::none();
    }
    // Splitting happens under the lock, so send_sequence_ numbers are assigned in the same order
    // the chunks reach the socket, and the chunks of two messages never interleave.
    auto guard = co_await write_mutex_.lock();
    auto chunks = split_message(prefix, body, send_sequence_, negotiated_);
    if (!chunks) {
        co_return chunks.error();
    }
    co_return co_await write_raw(std::move(*chunks));
}

// ---------------------------------------------------------------------------------------------

Task<Result<OpenSecureChannelResponse, StatusCode>> open_secure_channel(
    Connection& connection, ClientSecureChannel& channel, SecurityTokenRequestType type,
    uint32_t requested_lifetime_ms) {
    uint32_t request_id = connection.next_request_id();
    auto request = channel.make_request(type, requested_lifetime_ms, request_id);
    if (auto s = co_await connection.write_service_message(MessageType::OpenChannel, request_id,
                                                           request);
        s.is_bad()) {
        co_return Err(s);
    }
    auto received = co_await connection.read_message();
    if (!received) {
        co_return Err(received.error());
    }
    // The reply must be an OpenChannel message answering this request id; anything else sends an
    // Error and closes.
    if (received->type != MessageType::OpenChannel || received->request_id != request_id) {
        co_await connection.send_error(status::BadTcpMessageTypeInvalid,
                                       "expected the OpenSecureChannel response");
        co_return Err(status::BadTcpMessageTypeInvalid);
    }
    auto decoded = decode_message(received->body, connection.decode_limits());
    if (!decoded) {
        co_return Err(decoded.error());
    }
    // A ServiceFault whose result is not bad still counts as a failure and is reported as
    // BadUnexpectedError.
    if (auto* fault = std::get_if<ServiceFault>(&*decoded)) {
        co_return Err(fault->response_header.service_result.is_bad()
                          ? fault->response_header.service_result
                          : status::BadUnexpectedError);
    }
    auto* response = std::get_if<OpenSecureChannelResponse>(&*decoded);
    if (response == nullptr) {
        co_return Err(status::BadUnknownResponse);
    }
    if (auto s = channel.accept_response(*response); s.is_bad()) {
        co_return Err(s);
    }
    // From here on write_message stamps every chunk with the channel and token ids that the
    // channel accepted.
    connection.set_channel(channel.channel_id(), channel.token_id());
    co_return std::move(*response);
}

Task<void> close_secure_channel(Connection& connection) {
    CloseSecureChannelRequest request;
    request.request_header.timestamp = DateTime::now();
    uint32_t request_id = connection.next_request_id();
    request.request_header.request_handle = request_id;
    // The write status is ignored because the connection is closed right after in either case.
    co_await connection.write_service_message(MessageType::CloseChannel, request_id, request);
    connection.close();
}

}  // namespace uastack::transport
