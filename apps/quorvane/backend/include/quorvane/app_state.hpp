#pragma once

// The one piece of shared state that every command body works on. Each field is a shared handle,
// so a body or a background task can keep its own copy; the locks live inside what the handles
// point to.
//
// Lock order wherever two are held together: the client slot before the client's own lock; the
// server before the store's map lock. The client slot and the server are never held together.

#include <runtime/async_mutex.hpp>
#include <runtime/executor.hpp>
#include <zq_opcua/client.hpp>
#include <zq_opcua/server.hpp>
#include <zq_opcua/simulator.hpp>
#include <zq_opcua/store.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace quorvane {

// The one connected client, or nothing. The lock is held only to look at or change the slot,
// never across the network.
struct ClientSlot {
    runtime::AsyncMutex mutex;
    std::optional<zq_opcua::client::OpcUaClient> client;  // guarded by `mutex`
    // Counts connects begun and disconnects: a connect whose count is no longer the latest was
    // turned away and must not take the slot. Guarded by `mutex`.
    std::uint64_t generation = 0;
};

// The built-in server; it lives here from start to exit.
struct ServerSlot {
    runtime::AsyncMutex mutex;
    zq_opcua::server::OpcUaServer server;  // guarded by `mutex`
};

struct AppState {
    // Where every command body runs: one thread of the shared pool. The client's session is made
    // by a command, so it lives there too, and a command's call on it needs no thread hand-off.
    runtime::asio::any_io_executor executor;
    std::shared_ptr<ClientSlot> client;
    std::shared_ptr<ServerSlot> server;
    zq_opcua::store::OpcUaStore store;
    std::shared_ptr<zq_opcua::simulator::SimRunning> sim_running;
    std::shared_ptr<zq_opcua::simulator::SimValues> sim_values;

    // An empty client slot, a server that was never started (namespace index 2), an empty store,
    // no simulation and no simulated values.
    static std::shared_ptr<AppState> create();
};

}  // namespace quorvane
