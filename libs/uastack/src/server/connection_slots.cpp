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

std::optional<std::uint64_t> ConnectionSlots::take(const boost::asio::ip::address& peer,
                                                   Close close) {
    Close make_room;
    std::uint64_t slot = 0;
    {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= capacity_) {
            // The slots each host holds of those that may give way: a host's live sessions do
            // not count against its newcomers.
            struct Candidate {
                std::map<std::uint64_t, Entry>::iterator entry;
                Handshake stage;
            };
            std::vector<Candidate> candidates;
            std::map<boost::asio::ip::address, std::size_t> held;
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                const Handshake reached = stage(it->second);
                if (reached != Handshake::Done) {
                    candidates.push_back({it, reached});
                    ++held[it->second.host];
                }
            }
            if (candidates.empty()) {
                return std::nullopt;
            }
            // In the order of arrival, so that the first of equals is the oldest.
            const Candidate* victim = &candidates.front();
            for (const auto& c : candidates) {
                const std::size_t mine = held[c.entry->second.host];
                const std::size_t theirs = held[victim->entry->second.host];
                if (mine > theirs || (mine == theirs && c.stage < victim->stage)) {
                    victim = &c;
                }
            }
            make_room = std::move(victim->entry->second.close);
            entries_.erase(victim->entry);
        }
        slot = next_slot_++;
        entries_.emplace(slot, Entry{host_of(peer), Handshake::NoHello, 0, std::move(close)});
    }
    // Outside the lock: the connection may release its slot (a no-op now) from within.
    if (make_room) {
        make_room();
    }
    return slot;
}

void ConnectionSlots::advance(std::uint64_t slot, Handshake reached, std::uint32_t channel_id) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(slot); it != entries_.end() && it->second.reached < reached) {
        it->second.reached = reached;
        it->second.channel_id = channel_id;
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
