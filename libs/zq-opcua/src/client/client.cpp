#include "zq_opcua/client.hpp"

namespace zq_opcua::client {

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
    auto held = inner;
    auto guard = co_await held->mutex.lock();
    auto values = co_await held->client.read_tags(tags);
    if (!values) {
        co_return runtime::Err(ProtocolError::read_failed(std::move(values).error()));
    }
    co_return std::move(values).value();
}

runtime::Task<ProtocolResult<void>> OpcUaClient::write(const OpcUaNode& tag, OpcUaValue value) {
    auto held = inner;
    auto guard = co_await held->mutex.lock();
    auto written = co_await held->client.write_tag(tag, std::move(value));
    if (!written) {
        co_return runtime::Err(ProtocolError::write_failed(std::move(written).error()));
    }
    co_return ProtocolResult<void>{};
}

runtime::Task<ProtocolResult<void>> OpcUaClient::disconnect() {
    auto held = inner;
    auto guard = co_await held->mutex.lock();
    held->client.disconnect();
    co_return ProtocolResult<void>{};
}

runtime::Task<runtime::Result<std::vector<OpcUaNode>, std::string>> OpcUaClient::browse_nodes() {
    auto held = inner;
    auto guard = co_await held->mutex.lock();
    co_return co_await held->client.browse_nodes();
}

}  // namespace zq_opcua::client
