#pragma once

// The slots of the outside connections. When every slot is taken, a newcomer gets the slot of a
// connection still in its handshake: one that has sent no whole Hello before one that has but
// opened no secure channel, the oldest first. Connections past the handshake keep theirs, so a
// peer that opens connections and stalls cannot keep a real client out; the application's own
// clients take no slot at all.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace uastack::server::detail {

// How far a connection got: the order is the order in which they give their slots up.
enum class Handshake : std::uint8_t { NoHello, NoChannel, Done };

class ConnectionSlots {
  public:
    using Close = std::function<void()>;

    explicit ConnectionSlots(std::size_t capacity) : capacity_(capacity) {}

    // A slot for a new connection, whose `close` ends it should it have to make room later;
    // nothing when every slot holds a connection past its handshake. The connection that makes
    // room is told to close before this returns.
    std::optional<std::uint64_t> take(Close close);
    // The connection in `slot` got as far as `reached`.
    void advance(std::uint64_t slot, Handshake reached);
    // The connection in `slot` ended; nothing happens for one that made room before.
    void release(std::uint64_t slot);
    std::size_t taken() const;

  private:
    struct Entry {
        Handshake reached = Handshake::NoHello;
        Close close;
    };

    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::uint64_t next_slot_ = 1;
    std::map<std::uint64_t, Entry> entries_;  // by slot number, which is the order of arrival
};

}  // namespace uastack::server::detail
