#include "connection.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "runtime/timeout.hpp"
#include "uastack/encoding/message_codec.hpp"
#include "uastack/status_codes.hpp"
#include "uastack/transport/chunking.hpp"
#include "uastack/transport/secure_channel.hpp"
#include "uastack/transport/ua_tcp.hpp"

namespace uastack::server::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using transport::MessageType;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

std::string peer_text(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) {
        return "a closed peer";
    }
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// The request header of a message body whose type the codec refused (for the fault's handle).
RequestHeader header_of_body(std::span<const std::uint8_t> body) {
    BinaryReader reader(body);
    NodeId type_id;
    RequestHeader header;
    if (decode(reader, type_id).is_good()) {
        (void)decode(reader, header);
    }
    return header;
}

ServiceFault fault_for(const RequestHeader& request, StatusCode code) {
    ServiceFault fault;
    fault.response_header.timestamp = DateTime::now();
    fault.response_header.request_handle = request.request_handle;
    fault.response_header.service_result = code;
    return fault;
}

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
  public:
    ServerConnection(std::shared_ptr<ServerState> state, tcp::socket socket, Strand strand)
        : state_(std::move(state)),
          strand_(std::move(strand)),
          socket_(std::move(socket)),
          deadline_(strand_),
          channel_(state_->next_channel_id(),
                   transport::ServerChannelSettings{
                       1000, state_->settings().limits.max_secure_channel_lifetime_ms}),
          assembler_(transport::ChunkAssembler::Limits{state_->settings().limits.max_message_size,
                                                       state_->settings().limits.max_chunk_count,
                                                       8}) {
        const auto& limits = state_->settings().limits;
        ours_.receive_buffer_size = limits.receive_buffer_size;
        ours_.send_buffer_size = limits.receive_buffer_size;
        ours_.max_message_size = limits.max_message_size;
        ours_.max_chunk_count = limits.max_chunk_count;
        peer_ = peer_text(socket_);
    }

    runtime::Task<void> run() {
        auto self = shared_from_this();
        std::weak_ptr<ServerConnection> weak = self;
        auto hook = state_->on_cancel([weak] {
            if (auto connection = weak.lock()) {
                asio::post(connection->strand_, [connection] { connection->shut(); });
            }
        });
        co_await serve_connection();
        state_->remove_cancel_hook(hook);
        shut();
        if (channel_.is_open()) {
            state_->channel_closed(channel_.channel_id());
        }
        state_->connection_count.fetch_sub(1);
    }

  private:
    void shut() {
        boost::system::error_code ignored;
        ++deadline_generation_;
        deadline_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // Closes the connection after `after` unless the deadline is moved again before.
    void arm_deadline(std::chrono::milliseconds after, Limit kind, std::string why) {
        std::weak_ptr<ServerConnection> weak = shared_from_this();
        std::uint64_t generation = ++deadline_generation_;
        deadline_.expires_after(after);
        deadline_.async_wait([weak, generation, kind, why](boost::system::error_code ec) {
            auto connection = weak.lock();
            if (ec || !connection || connection->deadline_generation_ != generation) {
                return;
            }
            connection->refuse(kind, why);
            connection->shut();
        });
    }

    void refuse(Limit kind, const std::string& why) {
        state_->limit_log.report(kind, "connection from " + peer_ + " closed: " + why);
    }

    runtime::Task<bool> write_bytes(std::span<const std::uint8_t> bytes) {
        boost::system::error_code ec;
        co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }

    runtime::Task<void> send_error(StatusCode code, const std::string& reason) {
        auto bytes = transport::encode_error(transport::ErrorMessage{code, UaString(reason)});
        co_await write_bytes(bytes);
    }

    // One chunk, header included; a status when the socket closed or the header is invalid.
    runtime::Task<runtime::Result<std::vector<std::uint8_t>, StatusCode>> read_chunk(
        std::uint32_t max_chunk_size) {
        std::array<std::uint8_t, transport::kMessageHeaderSize> header{};
        boost::system::error_code ec;
        co_await asio::async_read(socket_, asio::buffer(header),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return runtime::Err(status::BadConnectionClosed);
        }
        auto parsed = transport::parse_message_header(header, max_chunk_size);
        if (!parsed) {
            co_return runtime::Err(parsed.error());
        }
        std::vector<std::uint8_t> chunk(parsed->message_size);
        std::copy(header.begin(), header.end(), chunk.begin());
        co_await asio::async_read(
            socket_, asio::buffer(chunk.data() + header.size(), chunk.size() - header.size()),
            asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return runtime::Err(status::BadConnectionClosed);
        }
        co_return chunk;
    }

    runtime::Task<bool> hello() {
        // The same time-out covers the Hello and the opening of the secure channel.
        auto timeout = state_->settings().limits.hello_timeout;
        arm_deadline(
            timeout, Limit::HelloTimeout,
            "no Hello and secure channel within " + std::to_string(timeout.count()) + " ms");
        auto chunk = co_await read_chunk(ours_.receive_buffer_size);
        if (!chunk) {
            if (!chunk.error().same_code(status::BadConnectionClosed)) {
                refuse(Limit::Protocol, "invalid first message: " + chunk.error().name());
                co_await send_error(chunk.error(), "invalid message header");
            }
            co_return false;
        }
        auto header = transport::parse_message_header(*chunk, ours_.receive_buffer_size);
        if (header->type != MessageType::Hello) {
            refuse(Limit::Protocol, "the first message is not a Hello");
            co_await send_error(status::BadTcpMessageTypeInvalid, "expected Hello");
            co_return false;
        }
        std::span<const std::uint8_t> body(chunk->data() + transport::kMessageHeaderSize,
                                           chunk->size() - transport::kMessageHeaderSize);
        auto message = transport::decode_hello(body);
        if (!message) {
            refuse(Limit::Protocol, "malformed Hello: " + message.error().name());
            co_await send_error(message.error(), "malformed Hello");
            co_return false;
        }
        auto negotiation = transport::negotiate_as_server(*message, ours_);
        if (!negotiation) {
            refuse(Limit::Protocol, "Hello refused: " + negotiation.error().name());
            co_await send_error(negotiation.error(), "Hello refused");
            co_return false;
        }
        limits_ = negotiation->limits;
        endpoint_url_ = message->endpoint_url.str();
        co_return co_await write_bytes(transport::encode_acknowledge(negotiation->acknowledge));
    }

    runtime::Task<bool> send_message(MessageType type, std::uint32_t request_id,
                                     const AnyMessage& message, const RequestHeader& request) {
        transport::ChunkPrefix prefix;
        prefix.type = type;
        prefix.channel_id = channel_.channel_id();
        prefix.token_id = channel_.token_id();
        prefix.asymmetric = transport::AsymmetricSecurityHeader::none();
        prefix.request_id = request_id;
        auto body = encode_message(message);
        auto chunks = transport::split_message(prefix, body, sequence_, limits_);
        if (!chunks) {
            // The answer is more than the client accepts: tell it so instead.
            auto fault =
                encode_message(AnyMessage(fault_for(request, status::BadResponseTooLarge)));
            chunks = transport::split_message(prefix, fault, sequence_, limits_);
            if (!chunks) {
                co_return false;
            }
        }
        for (const auto& chunk : *chunks) {
            if (!co_await write_bytes(chunk)) {
                co_return false;
            }
        }
        co_return true;
    }

    runtime::Task<bool> open_channel(const transport::ReceivedMessage& received) {
        auto decoded = decode_message(received.body, ours_.decode);
        const auto* request = decoded ? std::get_if<OpenSecureChannelRequest>(&*decoded) : nullptr;
        if (request == nullptr) {
            refuse(Limit::Protocol, "malformed OpenSecureChannel request");
            co_await send_error(status::BadDecodingError, "malformed OpenSecureChannel request");
            co_return false;
        }
        if (request->request_type == SecurityTokenRequestType::Renew &&
            received.channel_id != channel_.channel_id()) {
            co_await send_error(status::BadSecureChannelIdInvalid, "unknown secure channel");
            co_return false;
        }
        auto response = channel_.open(*request, received.asymmetric);
        if (!response) {
            refuse(Limit::Protocol, "secure channel refused: " + response.error().name());
            co_await send_error(response.error(), "secure channel refused");
            co_return false;
        }
        response->response_header.request_handle = request->request_header.request_handle;
        response->response_header.timestamp = DateTime::now();
        // A channel whose token is not renewed in time is closed even when it stays silent.
        auto lifetime = std::chrono::milliseconds(response->security_token.revised_lifetime);
        arm_deadline(lifetime + lifetime / 4 + std::chrono::seconds(1), Limit::Protocol,
                     "secure channel token expired");
        co_return co_await send_message(MessageType::OpenChannel, received.request_id,
                                        AnyMessage(std::move(*response)), request->request_header);
    }

    runtime::Task<bool> service(const transport::ReceivedMessage& received) {
        auto token = channel_.check_token(received.channel_id, received.token_id);
        if (!channel_.is_open() || token.is_bad()) {
            StatusCode code = channel_.is_open() ? token : status::BadSecureChannelIdInvalid;
            refuse(Limit::Protocol, "message on an invalid secure channel: " + code.name());
            co_await send_error(code, "invalid secure channel");
            co_return false;
        }
        auto decoded = decode_message(received.body, ours_.decode);
        if (!decoded) {
            RequestHeader header = header_of_body(received.body);
            StatusCode code = decoded.error();
            co_return co_await send_message(MessageType::Message, received.request_id,
                                            AnyMessage(fault_for(header, code)), header);
        }
        ChannelContext context{channel_.channel_id(), endpoint_url_};
        AnyMessage response = state_->handle(context, *decoded);
        RequestHeader header;
        std::visit(
            [&](const auto& m) {
                if constexpr (requires { m.request_header; }) {
                    header = m.request_header;
                }
            },
            *decoded);
        co_return co_await send_message(MessageType::Message, received.request_id, response,
                                        header);
    }

    runtime::Task<void> serve_connection() {
        if (!co_await hello()) {
            co_return;
        }
        while (!state_->is_cancelled()) {
            auto chunk = co_await read_chunk(limits_.receive_buffer_size);
            if (!chunk) {
                if (!chunk.error().same_code(status::BadConnectionClosed)) {
                    refuse(Limit::MessageSize, "invalid chunk: " + chunk.error().name());
                    co_await send_error(chunk.error(), "invalid chunk");
                }
                co_return;
            }
            auto header = transport::parse_message_header(*chunk, limits_.receive_buffer_size);
            if (header->type != MessageType::Message && header->type != MessageType::OpenChannel &&
                header->type != MessageType::CloseChannel) {
                refuse(Limit::Protocol, std::string("unexpected ") +
                                            transport::message_type_code(header->type) +
                                            " message");
                co_await send_error(status::BadTcpMessageTypeInvalid, "unexpected message type");
                co_return;
            }
            auto added = assembler_.add_chunk(*chunk);
            if (!added) {
                refuse(Limit::MessageSize, "message refused: " + added.error().name());
                co_await send_error(added.error(), "message refused");
                co_return;
            }
            if (!added->has_value()) {
                continue;  // more chunks of this message are due
            }
            transport::ReceivedMessage received = std::move(**added);
            if (received.aborted) {
                continue;
            }
            if (channel_.is_open() && channel_.expired()) {
                refuse(Limit::Protocol, "secure channel token expired");
                co_await send_error(status::BadSecureChannelClosed, "secure channel expired");
                co_return;
            }
            bool keep_going = true;
            switch (received.type) {
                case MessageType::OpenChannel:
                    keep_going = co_await open_channel(received);
                    break;
                case MessageType::Message:
                    keep_going = co_await service(received);
                    break;
                default:  // CloseSecureChannel: the client is done
                    keep_going = false;
                    break;
            }
            if (!keep_going) {
                co_return;
            }
        }
    }

    std::shared_ptr<ServerState> state_;
    Strand strand_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    std::uint64_t deadline_generation_ = 0;
    std::string peer_;
    std::string endpoint_url_;
    transport::TransportLimits ours_;
    transport::NegotiatedLimits limits_;
    transport::ServerSecureChannel channel_;
    transport::ChunkAssembler assembler_;
    transport::SequenceCounter sequence_;
};

runtime::Task<void> refuse_connection(std::shared_ptr<ServerState> state, tcp::socket socket) {
    auto bytes = transport::encode_error(
        transport::ErrorMessage{status::BadTcpServerTooBusy, UaString("too many connections")});
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    (void)state;
}

runtime::Task<void> expire_sessions(std::shared_ptr<ServerState> state,
                                    std::shared_ptr<asio::steady_timer> timer) {
    while (!state->is_cancelled()) {
        timer->expires_after(std::chrono::milliseconds(500));
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        state->expire_sessions(SteadyClock::now());
    }
}

runtime::Task<void> accept_loop(std::shared_ptr<ServerState> state,
                                std::shared_ptr<tcp::acceptor> acceptor) {
    auto strand = co_await asio::this_coro::executor;
    auto sweep_timer = std::make_shared<asio::steady_timer>(strand);
    runtime::spawn(strand, expire_sessions(state, sweep_timer));
    auto hook = state->on_cancel([acceptor, strand, sweep_timer] {
        asio::post(strand, [acceptor, sweep_timer] {
            boost::system::error_code ignored;
            acceptor->close(ignored);
            sweep_timer->cancel();
        });
    });
    const std::size_t max_connections = state->settings().limits.max_connections;
    while (!state->is_cancelled() && acceptor->is_open()) {
        boost::system::error_code ec;
        tcp::socket socket =
            co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
                break;
            }
            continue;  // a connection that failed while being accepted
        }
        if (state->is_cancelled()) {
            break;
        }
        auto pool = socket.get_executor();
        if (state->connection_count.load() >= max_connections) {
            state->limit_log.report(Limit::Connections,
                                    "connection from " + peer_text(socket) + " refused: at most " +
                                        std::to_string(max_connections) + " connections");
            runtime::spawn(pool, refuse_connection(state, std::move(socket)));
            continue;
        }
        state->connection_count.fetch_add(1);
        socket.set_option(tcp::no_delay(true), ec);
        Strand connection_strand = asio::make_strand(pool);
        auto connection =
            std::make_shared<ServerConnection>(state, std::move(socket), connection_strand);
        runtime::spawn(connection_strand,
                       [](std::shared_ptr<ServerConnection> c) -> runtime::Task<void> {
                           co_await c->run();
                       }(connection));
    }
    state->remove_cancel_hook(hook);
    boost::system::error_code ignored;
    acceptor->close(ignored);
    sweep_timer->cancel();
}

}  // namespace

runtime::Task<void> serve(std::shared_ptr<ServerState> state, tcp::acceptor acceptor) {
    boost::system::error_code ec;
    auto local = acceptor.local_endpoint(ec);
    if (!ec) {
        state->set_bound_port(local.port());
    }
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(
        strand, accept_loop(state, std::make_shared<tcp::acceptor>(std::move(acceptor))),
        asio::use_awaitable);
    // The connections close on the cancellation; wait (bounded) until they are gone.
    for (int i = 0; i < 200 && state->connection_count.load() > 0; ++i) {
        co_await runtime::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace uastack::server::detail
