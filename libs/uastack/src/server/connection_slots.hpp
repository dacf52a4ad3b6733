#pragma once

// The slots of the outside connections. When every slot is taken, a newcomer gets the slot of a
// connection that is closing anyway, or else of one not yet in session: from the host that holds
// the most such slots, the one that has waited longest in its stage (for its whole Hello, its
// secure channel or an activated session). A connection whose channel holds an activated session
// keeps its slot, so that peers that open connections and stall, from one host or several,
// cannot keep a real client out; a client behind the same address as such peers moves on through
// its stages while theirs age, so it is not the one that gives way. The application's own
// clients take no slot at all.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace uastack::server::detail {

// How far a connection got; of two that waited as long in their stages, the one less far gives
// its slot up first. A connection reports NoSession once its secure channel is open; the table
// counts it Done while that channel holds an activated session, and asks only when it must choose,
// so that a session closed or timed out in between is seen without the connection saying so.
enum class Handshake : std::uint8_t { NoHello, NoChannel, NoSession, Done };

class ConnectionSlots {
  public:
    using Clock = std::chrono::steady_clock;
    using Close = std::function<void()>;
    // Whether the secure channel with this id holds an activated session. Called with the
    // table's lock held.
    using InSession = std::function<bool(std::uint32_t channel_id)>;

    explicit ConnectionSlots(std::size_t capacity, InSession in_session = {})
        : capacity_(capacity), in_session_(std::move(in_session)) {}

    // A slot for a new connection from `peer`, whose `close` ends it should it have to make room
    // later; nothing when every slot holds a connection in session. The connection that makes
    // room is told to close before this returns.
    std::optional<std::uint64_t> take(const boost::asio::ip::address& peer, Close close,
                                      Clock::time_point now = Clock::now());
    // The connection in `slot` got as far as `reached`, on the secure channel `channel_id`; its
    // time in that stage starts `now`.
    void advance(std::uint64_t slot, Handshake reached, std::uint32_t channel_id = 0,
                 Clock::time_point now = Clock::now());
    // The connection in `slot` is closing (it only sends what it has left): it gives its slot up
    // before any other, whatever its session.
    void closing(std::uint64_t slot);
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
        Clock::time_point since;  // when it reached its stage
        bool closing = false;
        Close close;
    };

    // How far the connection in `entry` is, asking whether its channel is in session.
    Handshake stage(const Entry& entry) const;
    // The entry that gives its slot up to a newcomer; end() when every one is in session.
    // Called with the lock held.
    std::map<std::uint64_t, Entry>::iterator victim();

    mutable std::mutex mutex_;
    std::size_t capacity_;
    InSession in_session_;
    std::uint64_t next_slot_ = 1;
    std::map<std::uint64_t, Entry> entries_;  // by slot number, which is the order of arrival
};

}  // namespace uastack::server::detail
