/*
 * Wraps the protocol connector in shared state behind a mutex and turns its failures into protocol
 * errors. Read, write and browse first take the session handle under the lock through session_of,
 * then run the network call on that handle with the lock released, so a slow read does not hold up
 * a concurrent disconnect. Connect builds and connects a fresh connector before any shared state
 * exists. Disconnect holds the lock while it acts on the connector.
 */
#include "zq_opcua/client.hpp"

namespace zq_opcua::client {

namespace {

// The session, taken under the connector's lock; the call on it runs without the lock.
runtime::Task<OpcUaProtocolClient::SessionHandle> session_of(
    std::shared_ptr<OpcUaClient::Inner> held) {
    // The guard lives until the coroutine returns, so the handle is copied out under the lock and
    // the lock is released before the caller awaits the network call.
    auto guard = co_await held->mutex.lock();
    co_return held->client.session();
}

}  // namespace

// The shared state is created only after the connector has connected, so a failed connect yields
// no OpcUaClient at all.
runtime::Task<ProtocolResult<OpcUaClient>> OpcUaClient::connect(OpcUaConfig config) {
    auto connector = OpcUaProtocolClient::create();
    auto connected = co_await connector.connect(std::move(config));
    if (!connected) {
        co_return runtime::Err(ProtocolError::connection_failed(std::move(connected).error()));
    }
    co_return OpcUaClient(std::make_shared<Inner>(std::move(connector)));
}

runtime::Task<ProtocolResult<std::vector<OpcUaValue>>> OpcUaClient::read(
    const std::vector<OpcUaNode>& tags) {
    // After a disconnect the handle can be empty; read_on then reports "Not connected" with
    // session_gone set, which becomes connection_lost below.
    auto session = co_await session_of(inner);
    auto values = co_await OpcUaProtocolClient::read_on(std::move(session), tags);
    if (!values) {
        auto failure = std::move(values).error();
        co_return runtime::Err(failure.session_gone
                                   ? ProtocolError::connection_lost(std::move(failure.text))
                                   : ProtocolError::read_failed(std::move(failure.text)));
    }
    co_return std::move(values).value();
}

// Every write failure, "Not connected" included, becomes write_failed; unlike read, there is no
// separate connection-lost case.
runtime::Task<ProtocolResult<void>> OpcUaClient::write(const OpcUaNode& tag, OpcUaValue value) {
    auto session = co_await session_of(inner);
    auto written =
        co_await OpcUaProtocolClient::write_on(std::move(session), tag, std::move(value));
    if (!written) {
        co_return runtime::Err(ProtocolError::write_failed(std::move(written).error()));
    }
    co_return ProtocolResult<void>{};
}

runtime::Task<ProtocolResult<void>> OpcUaClient::disconnect() {
    // A copy of the shared pointer keeps the state alive while the coroutine waits for the lock.
    auto held = inner;
    auto guard = co_await held->mutex.lock();
    held->client.disconnect();
    co_return ProtocolResult<void>{};
}

runtime::Task<runtime::Result<std::vector<OpcUaNode>, std::string>> OpcUaClient::browse_nodes() {
    auto session = co_await session_of(inner);
    co_return co_await OpcUaProtocolClient::browse_on(std::move(session));
}

}  // namespace zq_opcua::client
