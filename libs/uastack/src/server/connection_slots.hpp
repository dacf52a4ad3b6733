#pragma once

// The slots of the outside connections. When every slot is taken, a newcomer gets the slot of a
// connection that is not yet in session: from the host that holds the most such slots, then the
// one least far on its way (no whole Hello, no secure channel, no activated session), then the
// oldest. A connection whose channel holds an activated session keeps its slot, so that peers
// that open connections and stall, from one host or several, cannot keep a real client out; the
// application's own clients take no slot at all.

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace uastack::server::detail {

// How far a connection got: the order is the order in which they give their slots up. A
// connection reports NoSession once its secure channel is open; the table counts it Done while
// that channel holds an activated session, and asks only when it must choose, so that a session
// closed or timed out in between is seen without the connection saying so.
enum class Handshake : std::uint8_t { NoHello, NoChannel, NoSession, Done };

class ConnectionSlots {
  public:
    using Close = std::function<void()>;
    // Whether the secure channel with this id holds an activated session. Called with the
    // table's lock held.
    using InSession = std::function<bool(std::uint32_t channel_id)>;

    explicit ConnectionSlots(std::size_t capacity, InSession in_session = {})
        : capacity_(capacity), in_session_(std::move(in_session)) {}

    // A slot for a new connection from `peer`, whose `close` ends it should it have to make room
    // later; nothing when every slot holds a connection in session. The connection that makes
    // room is told to close before this returns.
    std::optional<std::uint64_t> take(const boost::asio::ip::address& peer, Close close);
    // The connection in `slot` got as far as `reached`, on the secure channel `channel_id`.
    void advance(std::uint64_t slot, Handshake reached, std::uint32_t channel_id = 0);
    // The connection in `slot` ended; nothing happens for one that made room before.
    void release(std::uint64_t slot);
    std::size_t taken() const;

    // What counts as one host: an IPv4 address (also when it comes mapped into IPv6), or an
    // IPv6 /64 network, which one site holds whole.
    static boost::asio::ip::address host_of(const boost::asio::ip::address& peer);

  private:
    struct Entry {
        boost::asio::ip::address host;
        Handshake reached = Handshake::NoHello;
        std::uint32_t channel_id = 0;
        Close close;
    };

    // How far the connection in `entry` is, asking whether its channel is in session.
    Handshake stage(const Entry& entry) const;

    mutable std::mutex mutex_;
    std::size_t capacity_;
    InSession in_session_;
    std::uint64_t next_slot_ = 1;
    std::map<std::uint64_t, Entry> entries_;  // by slot number, which is the order of arrival
};

}  // namespace uastack::server::detail
