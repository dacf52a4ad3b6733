// The client-mode commands. Lock order: the client slot before the client's own lock; both are
// released in the reverse order.

#include "quorvane/commands.hpp"

namespace quorvane::commands {

namespace {
const char* const kNotConnected = "Not connected";
}

runtime::Task<CommandResult<void>> connect(AppState& state, OpcUaConfig config) {
    // No lock is held while connecting, so the client in the slot stays usable meanwhile.
    auto connected = co_await zq_opcua::client::OpcUaClient::connect(std::move(config));
    if (!connected) {
        co_return runtime::Err(connected.error().to_string());
    }
    auto slot_guard = co_await state.client->mutex.lock();
    // A client that was there is released here, without a disconnect.
    state.client->client = std::move(connected).value();
    co_return CommandResult<void>{};
}

runtime::Task<CommandResult<void>> disconnect(AppState& state) {
    auto slot_guard = co_await state.client->mutex.lock();
    auto client = std::move(state.client->client);
    state.client->client.reset();
    if (!client) {
        co_return CommandResult<void>{};
    }
    auto disconnected = co_await client->disconnect();
    client.reset();
    if (!disconnected) {
        co_return runtime::Err(disconnected.error().to_string());
    }
    co_return CommandResult<void>{};
}

runtime::Task<CommandResult<std::vector<OpcUaNode>>> browse_nodes(AppState& state) {
    auto slot_guard = co_await state.client->mutex.lock();
    if (!state.client->client) {
        co_return runtime::Err(std::string(kNotConnected));
    }
    // The connector's text goes to the page unwrapped.
    co_return co_await state.client->client->browse_nodes();
}

runtime::Task<CommandResult<std::vector<OpcUaValue>>> read_tags(AppState& state,
                                                                std::vector<OpcUaNode> tags) {
    auto slot_guard = co_await state.client->mutex.lock();
    if (!state.client->client) {
        co_return runtime::Err(std::string(kNotConnected));
    }
    auto values = co_await state.client->client->read(tags);
    if (!values) {
        co_return runtime::Err(values.error().to_string());
    }
    co_return std::move(values).value();
}

runtime::Task<CommandResult<void>> write_tag(AppState& state, OpcUaNode tag, OpcUaValue value) {
    auto slot_guard = co_await state.client->mutex.lock();
    if (!state.client->client) {
        co_return runtime::Err(std::string(kNotConnected));
    }
    auto written = co_await state.client->client->write(tag, std::move(value));
    if (!written) {
        co_return runtime::Err(written.error().to_string());
    }
    co_return CommandResult<void>{};
}

}  // namespace quorvane::commands
