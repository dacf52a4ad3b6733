/*
 * Gives the public Server and ServerHandle their behaviour by forwarding to one
 * detail::ServerState built from the settings. build creates that state and hands it to both
 * objects. run marks the listener as taken and starts the serving task. The handle's stop cancels
 * the state and waits for the listener to close only when run was called. The handle's other
 * methods read counters, node managers and the address space from the same state.
 */
#include "uastack/server/server.hpp"

#include "connection.hpp"
#include "server_state.hpp"

namespace uastack::server {

runtime::Result<BuiltServer, std::string> Server::build(ServerSettings settings) {
    auto state = detail::build_state(std::move(settings));
    if (!state) {
        return runtime::Err(state.error());
    }
    // Both objects are built from the same state, so the handle sees and stops what the Server
    // runs.
    return BuiltServer{Server(*state), ServerHandle(*state)};
}

Server::~Server() = default;

runtime::Task<void> Server::run(boost::asio::ip::tcp::acceptor acceptor) {
    // Not a coroutine itself: the task keeps the state alive, not this object.
    state_->listener_taken.store(true);
    return detail::serve(state_, std::move(acceptor));
}

std::shared_ptr<SimpleNodeManager> ServerHandle::simple_node_manager(
    const std::string& name) const {
    // A linear search by name: the first manager with that name wins, and nullptr means none
    // matches.
    for (const auto& manager : state_->simple_node_managers) {
        if (manager->name() == name) {
            return manager;
        }
    }
    return nullptr;
}

std::shared_ptr<CoreNodeManager> ServerHandle::core_node_manager() const {
    return state_->core_node_manager;
}

std::optional<std::uint16_t> ServerHandle::namespace_index(const std::string& uri) const {
    auto space = state_->address_space()->read();
    return space->namespaces().index_of(uri);
}

SharedAddressSpace ServerHandle::address_space() const {
    return state_->address_space();
}

void ServerHandle::cancel() {
    state_->cancel();
}

runtime::Task<void> ServerHandle::stop() {
    state_->cancel();
    if (state_->listener_taken.load()) {
        co_await state_->listener_closed.wait();
    }
}

bool ServerHandle::is_cancelled() const {
    return state_->is_cancelled();
}

std::size_t ServerHandle::connection_count() const {
    return state_->connection_count.load();
}

std::size_t ServerHandle::session_count() const {
    return state_->session_count();
}

std::size_t ServerHandle::largest_unsent_answers() const {
    return state_->largest_unsent_answers();
}

std::size_t ServerHandle::peer_memory_held() const {
    return state_->peer_memory.held();
}

std::size_t ServerHandle::peer_memory_peak() const {
    return state_->peer_memory.peak();
}

}  // namespace uastack::server
