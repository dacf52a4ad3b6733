// The client-mode commands. Each holds the client slot only to take the client out or put it in;
// the network work runs without it, so that a write, a disconnect or a connect never waits for a
// read that is out. Lock order: the client slot before the client's own lock; both are released in
// the reverse order.

#include "quorvane/commands.hpp"

namespace quorvane::commands {

namespace {

using zq_opcua::client::OpcUaClient;

const char* const kNotConnected = "Not connected";
// The answer of a connect that a newer connect or a disconnect turned away; the page has moved on
// and does not show it.
const char* const kTurnedAway = "Connection failed: turned away by a newer connect or a disconnect";

// The client in the slot, or nothing; a copy shares the session, which stays open while a call on
// it runs, also when a disconnect empties the slot meanwhile.
runtime::Task<std::optional<OpcUaClient>> client_in(ClientSlot& slot) {
    auto slot_guard = co_await slot.mutex.lock();
    co_return slot.client;
}

// Empties the slot if it still holds `gone`: a newer client stays.
runtime::Task<void> forget(ClientSlot& slot, const OpcUaClient& gone) {
    auto slot_guard = co_await slot.mutex.lock();
    if (slot.client && slot.client->inner == gone.inner) {
        slot.client.reset();
    }
}

}  // namespace

runtime::Task<CommandResult<void>> connect(AppState& state, OpcUaConfig config) {
    auto slot = state.client;
    std::uint64_t mine = 0;
    {
        auto slot_guard = co_await slot->mutex.lock();
        mine = ++slot->generation;
    }
    // No lock is held while connecting, so the client in the slot stays usable meanwhile.
    auto connected = co_await OpcUaClient::connect(std::move(config));
    if (!connected) {
        co_return runtime::Err(connected.error().to_string());
    }
    auto slot_guard = co_await slot->mutex.lock();
    if (slot->generation != mine) {
        slot_guard.release();
        // Its own session only: the slot belongs to whoever came later.
        (void)co_await connected->disconnect();
        co_return runtime::Err(std::string(kTurnedAway));
    }
    // A client that was there is released here, without a disconnect.
    slot->client = std::move(connected).value();
    co_return CommandResult<void>{};
}

runtime::Task<CommandResult<void>> disconnect(AppState& state) {
    auto slot = state.client;
    auto slot_guard = co_await slot->mutex.lock();
    ++slot->generation;
    auto client = std::move(slot->client);
    slot->client.reset();
    if (!client) {
        co_return CommandResult<void>{};
    }
    // Lets go of the session without waiting for the network.
    auto disconnected = co_await client->disconnect();
    client.reset();
    if (!disconnected) {
        co_return runtime::Err(disconnected.error().to_string());
    }
    co_return CommandResult<void>{};
}

runtime::Task<CommandResult<std::vector<OpcUaNode>>> browse_nodes(AppState& state) {
    auto slot = state.client;
    auto client = co_await client_in(*slot);
    if (!client) {
        co_return runtime::Err(std::string(kNotConnected));
    }
    // The connector's text goes to the page unwrapped.
    co_return co_await client->browse_nodes();
}

runtime::Task<CommandResult<std::vector<OpcUaValue>>> read_tags(AppState& state,
                                                                std::vector<OpcUaNode> tags) {
    auto slot = state.client;
    auto client = co_await client_in(*slot);
    if (!client) {
        co_return runtime::Err(std::string(kNotConnected));
    }
    auto values = co_await client->read(tags);
    if (!values) {
        if (values.error().kind() == zq_protocol::ProtocolError::Kind::ConnectionLost) {
            // No later call can work: the slot is empty again, as the page will take it.
            co_await forget(*slot, *client);
        }
        co_return runtime::Err(values.error().to_string());
    }
    co_return std::move(values).value();
}

runtime::Task<CommandResult<void>> write_tag(AppState& state, OpcUaNode tag, OpcUaValue value) {
    auto slot = state.client;
    auto client = co_await client_in(*slot);
    if (!client) {
        co_return runtime::Err(std::string(kNotConnected));
    }
    auto written = co_await client->write(tag, std::move(value));
    if (!written) {
        co_return runtime::Err(written.error().to_string());
    }
    co_return CommandResult<void>{};
}

}  // namespace quorvane::commands
