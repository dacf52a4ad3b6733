#include "connection_slots.hpp"

#include <vector>

namespace uastack::server::detail {

boost::asio::ip::address ConnectionSlots::host_of(const boost::asio::ip::address& peer) {
    if (!peer.is_v6()) {
        return peer;
    }
    auto bytes = peer.to_v6().to_bytes();
    if (peer.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6());
    }
    for (std::size_t i = 8; i < bytes.size(); ++i) {
        bytes[i] = 0;
    }
    return boost::asio::ip::address_v6(bytes);
}

Handshake ConnectionSlots::stage(const Entry& entry) const {
    if (entry.reached == Handshake::NoSession && in_session_ && in_session_(entry.channel_id)) {
        return Handshake::Done;
    }
    return entry.reached;
}

std::map<std::uint64_t, ConnectionSlots::Entry>::iterator ConnectionSlots::victim() {
    struct Candidate {
        std::map<std::uint64_t, Entry>::iterator entry;
        Handshake stage;
    };
    std::vector<Candidate> candidates;
    // The slots each host holds of those that may give way: a host's live sessions do not count
    // against its newcomers.
    std::map<boost::asio::ip::address, std::size_t> held;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.closing) {
            return it;  // it leaves anyway; the oldest of such
        }
        const Handshake reached = stage(it->second);
        if (reached != Handshake::Done) {
            candidates.push_back({it, reached});
            ++held[it->second.host];
        }
    }
    if (candidates.empty()) {
        return entries_.end();
    }
    // The host holding the most, then the longest wait in a stage: a connection that moves on
    // starts its wait again, so one host's stalled connections age past its live newcomers.
    const auto gives_way_first = [&held](const Candidate& a, const Candidate& b) {
        const std::size_t mine = held[a.entry->second.host];
        const std::size_t theirs = held[b.entry->second.host];
        if (mine != theirs) {
            return mine > theirs;
        }
        if (a.entry->second.since != b.entry->second.since) {
            return a.entry->second.since < b.entry->second.since;
        }
        return a.stage < b.stage;
    };
    // In the order of arrival, so that the first of equals is the oldest.
    const Candidate* chosen = &candidates.front();
    for (const auto& c : candidates) {
        if (gives_way_first(c, *chosen)) {
            chosen = &c;
        }
    }
    return chosen->entry;
}

std::optional<std::uint64_t> ConnectionSlots::take(const boost::asio::ip::address& peer,
                                                   Close close, Clock::time_point now) {
    Close make_room;
    std::uint64_t slot = 0;
    {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= capacity_) {
            auto chosen = victim();
            if (chosen == entries_.end()) {
                return std::nullopt;
            }
            make_room = std::move(chosen->second.close);
            entries_.erase(chosen);
        }
        slot = next_slot_++;
        entries_.emplace(slot,
                         Entry{host_of(peer), Handshake::NoHello, 0, now, false, std::move(close)});
    }
    // Outside the lock: the connection may release its slot (a no-op now) from within.
    if (make_room) {
        make_room();
    }
    return slot;
}

void ConnectionSlots::advance(std::uint64_t slot, Handshake reached, std::uint32_t channel_id,
                              Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(slot); it != entries_.end() && it->second.reached < reached) {
        it->second.reached = reached;
        it->second.channel_id = channel_id;
        it->second.since = now;
    }
}

void ConnectionSlots::closing(std::uint64_t slot) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(slot); it != entries_.end()) {
        it->second.closing = true;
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
