#include "connection_slots.hpp"

namespace uastack::server::detail {

std::optional<std::uint64_t> ConnectionSlots::take(Close close) {
    Close make_room;
    std::uint64_t slot = 0;
    {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= capacity_) {
            auto victim = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->second.reached != Handshake::Done &&
                    (victim == entries_.end() || it->second.reached < victim->second.reached)) {
                    victim = it;
                }
            }
            if (victim == entries_.end()) {
                return std::nullopt;
            }
            make_room = std::move(victim->second.close);
            entries_.erase(victim);
        }
        slot = next_slot_++;
        entries_.emplace(slot, Entry{Handshake::NoHello, std::move(close)});
    }
    // Outside the lock: the connection may release its slot (a no-op now) from within.
    if (make_room) {
        make_room();
    }
    return slot;
}

void ConnectionSlots::advance(std::uint64_t slot, Handshake reached) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(slot); it != entries_.end() && it->second.reached < reached) {
        it->second.reached = reached;
    }
}

void ConnectionSlots::release(std::uint64_t slot) {
    std::lock_guard lock(mutex_);
    entries_.erase(slot);
}

std::size_t ConnectionSlots::taken() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace uastack::server::detail
