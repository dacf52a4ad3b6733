#include "connection.hpp"

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>

#include "connection_machine.hpp"
#include "runtime/timeout.hpp"
#include "runtime/turns.hpp"
#include "uastack/status_codes.hpp"
#include "uastack/transport/ua_tcp.hpp"

namespace uastack::server::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::string peer_text(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) {
        return "a closed peer";
    }
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Drives one connection's machine from its socket. Reading, the services and writing all run on
// the socket's executor, one thread of the pool, without a hand-off: the deadline's timer and
// the cancel hook only close the socket, from the same executor.
class SocketConnection : public std::enable_shared_from_this<SocketConnection> {
  public:
    SocketConnection(std::shared_ptr<ServerState> state, tcp::socket socket, bool own_client)
        : state_(state),
          socket_(std::move(socket)),
          deadline_(socket_.get_executor()),
          machine_(std::move(state), peer_text(socket_), own_client) {}

    // Takes a slot for an outside connection: false when there is none. Before run().
    bool take_slot() {
        std::weak_ptr<SocketConnection> weak = shared_from_this();
        // A peer gone already counts as the unspecified host; its first read ends it.
        boost::system::error_code ec;
        const auto peer = socket_.remote_endpoint(ec).address();
        slot_ = state_->connection_slots.take(peer, [weak, ex = socket_.get_executor()] {
            asio::post(ex, [weak] {
                if (auto connection = weak.lock()) {
                    connection->make_room();
                }
            });
        });
        return slot_.has_value();
    }

    // The socket back, for a connection refused before it ran.
    tcp::socket release_socket() { return std::move(socket_); }

    runtime::Task<void> run() {
        std::weak_ptr<SocketConnection> weak = shared_from_this();
        auto hook = state_->on_cancel([weak, ex = socket_.get_executor()] {
            asio::post(ex, [weak] {
                if (auto connection = weak.lock()) {
                    connection->shut();
                }
            });
        });
        arm_deadline();
        // The socket is read and written directly while it can be, and awaited only when it
        // cannot: a request and its answer cost one wait, one read and one write. A step takes
        // one chunk or one slice of a long answer; while more steps are ready the connection
        // waits for its turn, so the connections of this thread take turns, and a handshake or
        // short request that arrives runs after at most the slices now waiting.
        boost::system::error_code ec;
        socket_.non_blocking(true, ec);
        bool wait_first = true;
        // A closed socket (cancel, deadline, a slot given up) ends the work of a long answer too.
        while (!ec && !machine_.closing() && socket_.is_open()) {
            if (!machine_.ready()) {
                if (wait_first) {
                    auto [wait_ec] = co_await socket_.async_wait(tcp::socket::wait_read, kAsTuple);
                    if (wait_ec) {
                        break;
                    }
                }
                auto space = machine_.receive_space();
                const std::size_t count =
                    socket_.read_some(asio::buffer(space.data(), space.size()), ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) {
                    ec.clear();
                    wait_first = true;
                    continue;
                }
                if (ec) {
                    break;
                }
                // A read that filled the room may have left more behind; else wait for the next.
                wait_first = count < space.size();
                machine_.received(count);
                continue;
            }
            machine_.step();
            note_stage();
            while (!ec && !machine_.outbox().empty()) {
                co_await send_outbox(ec);
            }
            if (ec) {
                break;
            }
            if (machine_.deadline_generation() != armed_generation_) {
                arm_deadline();
            }
            // More input waits too when the last read filled the room: a peer that keeps its
            // socket full would otherwise read and step on without ever giving the thread up.
            if (machine_.ready() || !wait_first) {
                co_await runtime::next_turn();
                // Between slices: a peer that left gets no more of its answer built.
                if (peer_gone()) {
                    break;
                }
            }
        }
        state_->remove_cancel_hook(hook);
        // Whatever ended it, the answer being built goes before the slot is free.
        machine_.stop();
        shut();
        if (slot_) {
            state_->connection_slots.release(*slot_);
        }
        state_->connection_count.fetch_sub(1);
    }

  private:
    // Tells the slot table how far the connection got, and once it closes.
    void note_stage() {
        if (!slot_) {
            return;
        }
        if (machine_.handshake() != reached_) {
            reached_ = machine_.handshake();
            state_->connection_slots.advance(*slot_, reached_, machine_.channel_id());
        }
        if (machine_.closing() && !closing_) {
            closing_ = true;
            state_->connection_slots.closing(*slot_);
        }
    }

    // Whether the peer closed or reset its end, asked without reading: requests it sent before
    // stay where they are. A peer that shut its sending side has left too, as it can no longer
    // close its secure channel.
    bool peer_gone() {
        pollfd waiting{socket_.native_handle(), POLLRDHUP, 0};
        return ::poll(&waiting, 1, 0) > 0 &&
               (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }

    // Writes the outbox: at once as far as the socket takes it, the rest awaited.
    runtime::Task<void> send_outbox(boost::system::error_code& ec) {
        auto out = machine_.outbox();
        std::size_t written = socket_.write_some(asio::buffer(out.data(), out.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec.clear();
            written = 0;
        }
        if (!ec && written < out.size()) {
            auto [write_ec, rest] = co_await asio::async_write(
                socket_, asio::buffer(out.data() + written, out.size() - written), kAsTuple);
            (void)rest;
            ec = write_ec;
        }
        if (!ec) {
            machine_.written();
        }
    }

    // Its slot went to a newcomer while it was not in session.
    void make_room() {
        state_->limit_log.report(
            Limit::Connections,
            "connection from " + peer_text(socket_) + " closed to make room: " +
                (closing_                           ? "it was closing"
                 : reached_ == Handshake::NoSession ? "its secure channel holds no session"
                                                    : "its handshake is not finished"));
        shut();
    }

    void shut() {
        boost::system::error_code ignored;
        deadline_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // Closes the connection when the machine's deadline passes before it moves again.
    void arm_deadline() {
        armed_generation_ = machine_.deadline_generation();
        deadline_.expires_at(machine_.deadline());
        std::weak_ptr<SocketConnection> weak = shared_from_this();
        deadline_.async_wait([weak, generation = armed_generation_](boost::system::error_code ec) {
            auto connection = weak.lock();
            if (ec || !connection || connection->machine_.deadline_generation() != generation) {
                return;
            }
            connection->machine_.deadline_passed();
            connection->shut();
        });
    }

    std::shared_ptr<ServerState> state_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    std::uint64_t armed_generation_ = 0;
    ConnectionMachine machine_;
    std::optional<std::uint64_t> slot_;  // none for an own client
    Handshake reached_ = Handshake::NoHello;
    bool closing_ = false;  // told to the slot table
};

runtime::Task<void> refuse_connection(tcp::socket socket) {
    auto bytes = transport::encode_error(
        transport::ErrorMessage{status::BadTcpServerTooBusy, UaString("too many connections")});
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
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

struct Placement {
    asio::any_io_executor executor;
    bool own_client = false;
};

// Where a connection lives: an own client's on that client's thread; an outside peer's on the
// next thread of the pool the server runs on, so that connections spread over the pool, but
// never on the thread the application keeps for itself; the listener's own executor outside a
// pool.
Placement connection_placement(const ServerSettings& settings,
                               const asio::any_io_executor& listener, const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (!ec && settings.own_clients) {
        if (auto own = settings.own_clients->find(peer)) {
            return {*own, true};
        }
    }
    if (runtime::ThreadPool* pool = runtime::ThreadPool::current()) {
        return {pool->next_executor_except(settings.reserved_executor)};
    }
    return {listener};
}

// The accepted socket, handed to `ex` before anything waits on it.
tcp::socket placed_on(tcp::socket socket, const asio::any_io_executor& ex) {
    if (socket.get_executor() == ex) {
        return socket;
    }
    boost::system::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    tcp::socket placed(ex);
    const auto handle = socket.release(ec);
    if (!ec) {
        placed.assign(protocol, handle, ec);
    }
    return placed;
}

}  // namespace

runtime::Task<void> serve(std::shared_ptr<ServerState> state, tcp::acceptor acceptor_in) {
    boost::system::error_code ec;
    auto local = acceptor_in.local_endpoint(ec);
    if (!ec) {
        state->set_bound_port(local.port());
    }
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = std::make_shared<tcp::acceptor>(std::move(acceptor_in));
    auto sweep_timer = std::make_shared<asio::steady_timer>(ex);
    runtime::spawn(ex, expire_sessions(state, sweep_timer));
    // The listener is closed on its own executor, as Asio's acceptor may not be closed from
    // another thread while it accepts; stop() learns from listener_closed that the port is free.
    std::weak_ptr<ServerState> weak = state;
    auto hook = state->on_cancel([weak, acceptor, ex, sweep_timer] {
        asio::post(ex, [weak, acceptor, sweep_timer] {
            boost::system::error_code ignored;
            acceptor->close(ignored);
            sweep_timer->cancel();
            if (auto closed = weak.lock()) {
                closed->listener_closed.set(true);
            }
        });
    });
    const std::size_t max_connections = state->settings().limits.max_connections;
    while (!state->is_cancelled() && acceptor->is_open()) {
        auto [accept_ec, accepted] = co_await acceptor->async_accept(kAsTuple);
        if (accept_ec) {
            if (accept_ec == asio::error::operation_aborted || !acceptor->is_open()) {
                break;
            }
            continue;  // a connection that failed while being accepted
        }
        if (state->is_cancelled()) {
            break;
        }
        const auto placement = connection_placement(state->settings(), ex, accepted);
        tcp::socket socket = placed_on(std::move(accepted), placement.executor);
        socket.set_option(tcp::no_delay(true), ec);
        auto socket_ex = socket.get_executor();
        auto connection =
            std::make_shared<SocketConnection>(state, std::move(socket), placement.own_client);
        if (!placement.own_client && !connection->take_slot()) {
            socket = connection->release_socket();
            state->limit_log.report(Limit::Connections, "connection from " + peer_text(socket) +
                                                            " refused: at most " +
                                                            std::to_string(max_connections) +
                                                            " connections past their handshake");
            runtime::spawn(socket_ex, refuse_connection(std::move(socket)));
            continue;
        }
        state->connection_count.fetch_add(1);
        runtime::spawn(socket_ex, [](std::shared_ptr<SocketConnection> c) -> runtime::Task<void> {
            co_await c->run();
        }(std::move(connection)));
    }
    state->remove_cancel_hook(hook);
    acceptor->close(ec);
    state->listener_closed.set(true);
    sweep_timer->cancel();
    // The connections close on the cancellation; wait (bounded) until they are gone.
    for (int i = 0; i < 200 && state->connection_count.load() > 0; ++i) {
        co_await runtime::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace uastack::server::detail
