/*
 * Keeps a mutex-guarded list of local endpoints of this process's own outgoing loopback sockets
 * together with their executors, so find can tell whether an accepted peer is one of them. add
 * returns an Entry handle that later removes its endpoint; Entry holds only a weak_ptr, so a
 * registry that no longer exists is skipped.
 */
#include "uastack/transport/own_clients.hpp"

#include <algorithm>

namespace uastack::transport {

OwnClients::Entry::Entry(Entry&& other) noexcept
    : owner_(std::move(other.owner_)), endpoint_(other.endpoint_) {
    // The moved-from entry forgets its owner, so releasing it afterwards removes nothing.
    other.owner_.reset();
}

OwnClients::Entry& OwnClients::Entry::operator=(Entry&& other) noexcept {
    if (this != &other) {
        // The entry being overwritten is released first, so its endpoint is not left in the list.
        release();
        owner_ = std::move(other.owner_);
        endpoint_ = other.endpoint_;
        other.owner_.reset();
    }
    return *this;
}

void OwnClients::Entry::release() {
    if (auto owner = owner_.lock()) {
        owner->remove(endpoint_);
    }
    owner_.reset();
}

OwnClients::Entry OwnClients::add(const Endpoint& local, boost::asio::any_io_executor executor) {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(local, std::move(executor));
    // weak_from_this is empty unless the registry is owned by a shared_ptr, and in that case
    // release removes nothing.
    return Entry(weak_from_this(), local);
}

std::optional<boost::asio::any_io_executor> OwnClients::find(const Endpoint& peer) const {
    std::lock_guard lock(mutex_);
    for (const auto& [endpoint, executor] : entries_) {
        if (endpoint == peer) {
            return executor;
        }
    }
    return std::nullopt;
}

// Erases only the first matching entry, so an endpoint added twice needs two removals.
void OwnClients::remove(const Endpoint& local) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const auto& entry) { return entry.first == local; });
    if (it != entries_.end()) {
        entries_.erase(it);
    }
}

}  // namespace uastack::transport
