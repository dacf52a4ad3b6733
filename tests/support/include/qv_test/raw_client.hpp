#pragma once

// A minimal blocking OPC UA client over core's UA TCP, chunking and codec, for driving the server
// in tests and benchmarks: Hello, OpenSecureChannel, CreateSession/ActivateSession, any request.
// RawClient speaks over a loopback socket; the protocol side (RawProtocolClient) works over
// anything that takes bytes and gives back chunks.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv_test/sockets.hpp"
#include "uastack/encoding/message_codec.hpp"
#include "uastack/node_ids.hpp"
#include "uastack/status_codes.hpp"
#include "uastack/transport/chunking.hpp"
#include "uastack/transport/own_clients.hpp"
#include "uastack/transport/secure_channel.hpp"
#include "uastack/transport/ua_tcp.hpp"

namespace uastack::server::testing {

// The client's side of the protocol over any way of sending bytes and reading whole chunks.
class RawProtocolClient {
  public:
    virtual ~RawProtocolClient() = default;

    virtual bool send_raw(const std::vector<std::uint8_t>& bytes) = 0;
    // One whole chunk (header included), or nothing when the connection closed.
    virtual std::optional<std::vector<std::uint8_t>> read_chunk() = 0;

    // The status of an ERR the server sent, or nothing when it sent something else or closed.
    std::optional<StatusCode> read_error() {
        auto chunk = read_chunk();
        if (!chunk || chunk->size() < 8 || (*chunk)[0] != 'E') {
            return std::nullopt;
        }
        auto error = transport::decode_error(std::span(*chunk).subspan(8));
        if (!error) {
            return std::nullopt;
        }
        return error->error;
    }

    // `no_size_limits`: announces a max message size and chunk count of 0, "no limit".
    bool hello(std::uint32_t buffer_size = 65536, bool no_size_limits = false) {
        transport::TransportLimits ours;
        ours.receive_buffer_size = buffer_size;
        ours.send_buffer_size = buffer_size;
        if (no_size_limits) {
            ours.max_message_size = 0;
            ours.max_chunk_count = 0;
        }
        sent_hello_ = transport::make_hello(ours, "opc.tcp://localhost/");
        if (!send_raw(transport::encode_hello(sent_hello_))) {
            return false;
        }
        auto chunk = read_chunk();
        if (!chunk || (*chunk)[0] != 'A') {
            return false;
        }
        auto ack = transport::decode_acknowledge(std::span(*chunk).subspan(8));
        if (!ack) {
            return false;
        }
        auto limits = transport::negotiate_as_client(sent_hello_, *ack);
        if (!limits) {
            return false;
        }
        limits_ = *limits;
        return true;
    }

    bool open_channel(std::uint32_t requested_lifetime_ms = 600000) {
        auto request =
            channel_.make_request(SecurityTokenRequestType::Issue, requested_lifetime_ms, 1);
        request.security_mode = MessageSecurityMode::None;
        auto response = exchange(transport::MessageType::OpenChannel, AnyMessage(request));
        auto* opened = response ? std::get_if<OpenSecureChannelResponse>(&*response) : nullptr;
        return opened != nullptr && channel_.accept_response(*opened).is_good();
    }

    // Sends one request as MSG and waits for its answer.
    std::optional<AnyMessage> call(const AnyMessage& request) {
        return exchange(transport::MessageType::Message, request);
    }
    // The same for a body of any bytes.
    std::optional<AnyMessage> call_body(const std::vector<std::uint8_t>& body) {
        for (const auto& chunk : body_chunks(transport::MessageType::Message, body)) {
            if (!send_raw(chunk)) {
                return std::nullopt;
            }
        }
        return read_answer();
    }

    // The chunks of `request` as `type` on this channel, or naming `channel_id` instead.
    std::vector<std::vector<std::uint8_t>> chunks(
        transport::MessageType type, const AnyMessage& request,
        std::optional<std::uint32_t> channel_id = std::nullopt) {
        return body_chunks(type, encode_message(request), channel_id);
    }

    const transport::ClientSecureChannel& channel() const { return channel_; }

    bool create_and_activate(double requested_timeout_ms = 60000) {
        CreateSessionRequest create;
        create.request_header.request_handle = next_handle_++;
        create.session_name = "raw";
        create.requested_session_timeout = requested_timeout_ms;
        create.endpoint_url = "opc.tcp://localhost/";
        auto created = call(create);
        auto* session = created ? std::get_if<CreateSessionResponse>(&*created) : nullptr;
        if (session == nullptr) {
            return false;
        }
        token_ = session->authentication_token;
        ActivateSessionRequest activate;
        activate.request_header = header();
        activate.user_identity_token = ExtensionObject::from(AnonymousIdentityToken{"ANONYMOUS"});
        auto activated = call(activate);
        return activated && std::holds_alternative<ActivateSessionResponse>(*activated);
    }

    bool connect_session() { return hello() && open_channel() && create_and_activate(); }

    RequestHeader header() {
        RequestHeader h;
        h.authentication_token = token_;
        h.request_handle = next_handle_++;
        h.timestamp = DateTime::now();
        return h;
    }

    std::optional<std::vector<DataValue>> read(const std::vector<ReadValueId>& items) {
        ReadRequest request;
        request.request_header = header();
        request.timestamps_to_return = TimestampsToReturn::Both;
        request.nodes_to_read = items;
        auto response = call(request);
        auto* r = response ? std::get_if<ReadResponse>(&*response) : nullptr;
        if (r == nullptr) {
            return std::nullopt;
        }
        return r->results;
    }

    // The chunks of a MSG carrying `request`, for tests that send them in pieces; optionally
    // beyond the message size and chunk count the server announced.
    std::vector<std::vector<std::uint8_t>> message_chunks(const AnyMessage& request,
                                                          bool beyond_server_limits = false) {
        transport::NegotiatedLimits limits = limits_;
        if (beyond_server_limits) {
            limits.max_send_message_size = 0;
            limits.max_send_chunk_count = 0;
        }
        return body_chunks(transport::MessageType::Message, encode_message(request), std::nullopt,
                           limits);
    }

    // `request` as one MSG chunk, however large: beyond the buffer size the client announced.
    std::vector<std::uint8_t> one_chunk(const AnyMessage& request) {
        transport::NegotiatedLimits limits = limits_;
        limits.send_buffer_size = 1u << 24;
        limits.max_send_message_size = 0;
        limits.max_send_chunk_count = 0;
        auto out = body_chunks(transport::MessageType::Message, encode_message(request),
                               std::nullopt, limits);
        return out.size() == 1 ? out.front() : std::vector<std::uint8_t>{};
    }

    // The next whole answer the server sends, or nothing when it sends none, aborts it
    // (last_abort() then tells why) or closes.
    std::optional<AnyMessage> read_answer() {
        last_abort_.reset();
        while (true) {
            auto chunk = read_chunk();
            if (!chunk) {
                return std::nullopt;
            }
            auto added = assembler_.add_chunk(*chunk);
            if (!added) {
                return std::nullopt;
            }
            if (added->has_value() && (*added)->aborted) {
                last_abort_ = (*added)->abort;
                return std::nullopt;
            }
            if (added->has_value()) {
                auto message = decode_message((*added)->body);
                if (!message) {
                    return std::nullopt;
                }
                return std::move(*message);
            }
        }
    }

    // The abort chunk that ended the last answer read, if one did.
    const std::optional<transport::ErrorMessage>& last_abort() const { return last_abort_; }

  private:
    std::vector<std::vector<std::uint8_t>> body_chunks(
        transport::MessageType type, const std::vector<std::uint8_t>& body,
        std::optional<std::uint32_t> channel_id = std::nullopt,
        std::optional<transport::NegotiatedLimits> limits = std::nullopt) {
        transport::ChunkPrefix prefix;
        prefix.type = type;
        prefix.channel_id = channel_id.value_or(channel_.channel_id());
        prefix.token_id = channel_.token_id();
        prefix.asymmetric = transport::AsymmetricSecurityHeader::none();
        prefix.request_id = next_request_id_++;
        auto chunks = transport::split_message(prefix, body, sequence_, limits.value_or(limits_));
        return chunks ? *chunks : std::vector<std::vector<std::uint8_t>>{};
    }

    std::optional<AnyMessage> exchange(transport::MessageType type, const AnyMessage& request) {
        auto request_chunks = chunks(type, request);
        if (request_chunks.empty()) {
            return std::nullopt;
        }
        for (const auto& chunk : request_chunks) {
            if (!send_raw(chunk)) {
                return std::nullopt;
            }
        }
        return read_answer();
    }

    transport::HelloMessage sent_hello_;
    transport::NegotiatedLimits limits_;
    transport::ClientSecureChannel channel_;
    transport::SequenceCounter sequence_;
    transport::ChunkAssembler assembler_;
    NodeId token_;
    std::optional<transport::ErrorMessage> last_abort_;
    std::uint32_t next_handle_ = 10;
    std::uint32_t next_request_id_ = 1;
};

// Over a loopback socket whose every wait is bounded.
class RawClient : public RawProtocolClient {
  public:
    explicit RawClient(std::uint16_t port) : socket_(io_) { connect(port); }

    // From another loopback address (127.0.0.2, ...): a peer on another host, as the server
    // sees it.
    RawClient(std::uint16_t port, const boost::asio::ip::address& from) : socket_(io_) {
        if (bind_to(from)) {
            connect(port);
        }
    }

    // One of the application's own clients: recorded in `own` before it connects, to be served
    // on `executor`.
    RawClient(std::uint16_t port, const std::shared_ptr<transport::OwnClients>& own,
              boost::asio::any_io_executor executor)
        : socket_(io_) {
        if (bind_to(boost::asio::ip::make_address("127.0.0.1"))) {
            own_entry_ = own->add(socket_.local_endpoint(), std::move(executor));
            connect(port);
        }
    }

    bool connected() const { return connected_; }
    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // For a peer whose own requests take long to serve: how long each wait for the server may
    // last before it counts as silent.
    void set_answer_limit(std::chrono::milliseconds limit) {
        answer_limit_ = limit;
        qv_test::bound_blocking_waits(socket_.native_handle(), limit);
    }

    bool send_raw(const std::vector<std::uint8_t>& bytes) override {
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
        return !ec;
    }

    std::optional<std::vector<std::uint8_t>> read_chunk() override {
        std::array<std::uint8_t, 8> header{};
        if (!read_exactly(header.data(), header.size())) {
            return std::nullopt;
        }
        auto parsed = transport::parse_message_header(header, 1u << 26);
        if (!parsed) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> chunk(parsed->message_size);
        std::copy(header.begin(), header.end(), chunk.begin());
        if (!read_exactly(chunk.data() + 8, chunk.size() - 8)) {
            return std::nullopt;
        }
        return chunk;
    }

    // True once the server closed the connection (reads end of stream); false when it stays
    // open beyond the wait limit.
    bool closed_by_server() {
        std::array<std::uint8_t, 256> sink{};
        boost::system::error_code ec;
        while (!ec) {
            if (!qv_test::readable_within(socket_.native_handle())) {
                return false;
            }
            socket_.read_some(boost::asio::buffer(sink), ec);
        }
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

    bool connect_session() { return connected_ && RawProtocolClient::connect_session(); }

    void close() {
        boost::system::error_code ec;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

  private:
    bool bind_to(const boost::asio::ip::address& address) {
        const boost::asio::ip::tcp::endpoint local(address, 0);
        boost::system::error_code ec;
        socket_.open(local.protocol(), ec);
        if (!ec) {
            socket_.bind(local, ec);
        }
        return !ec;
    }

    void connect(std::uint16_t port) {
        boost::system::error_code ec;
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        connected_ = !ec;
        if (connected_) {
            socket_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
            // A server that never answers fails the test at once instead of hanging it.
            qv_test::bound_blocking_waits(socket_.native_handle());
        }
    }

    // Reads `size` bytes, each part awaited for at most the answer limit.
    bool read_exactly(std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            if (!qv_test::readable_within(socket_.native_handle(), answer_limit_)) {
                return false;
            }
            boost::system::error_code ec;
            const std::size_t got = socket_.read_some(boost::asio::buffer(data, size), ec);
            if (ec) {
                return false;
            }
            data += got;
            size -= got;
        }
        return true;
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    bool connected_ = false;
    std::chrono::milliseconds answer_limit_ = qv_test::answer_limit;
    transport::OwnClients::Entry own_entry_;
};

// A Browse of BaseObjectType `count` times over, every reference both ways with every result
// field and no limit per node: the costly request of a greedy peer.
inline BrowseRequest greedy_browse_request(RawClient& client, std::size_t count) {
    BrowseDescription description;
    description.node_id = NodeId::numeric(id::BaseObjectType);
    description.browse_direction = BrowseDirection::Both;
    description.reference_type_id = NodeId::numeric(id::References);
    description.include_subtypes = true;
    description.result_mask = 0x3F;
    BrowseRequest request;
    request.request_header = client.header();
    request.requested_max_references_per_node = 0;
    request.nodes_to_browse.assign(count, description);
    return request;
}

}  // namespace uastack::server::testing
