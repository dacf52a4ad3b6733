/*
 * Keeps the latest value and timestamp of each node in a map that every copy of an OpcUaStore
 * shares, guarded by one lock. init_node and write wait for the write lock, while
 * try_update_existing only tries it and reports busy instead of waiting.
 */
#include "zq_opcua/store.hpp"

namespace zq_opcua::store {

OpcUaStore OpcUaStore::create() {
    return OpcUaStore(std::make_shared<Nodes>(), std::make_shared<std::atomic<bool>>(false));
}

runtime::Task<void> OpcUaStore::init_node(std::string node_id, std::string name,
                                          std::string data_type, nlohmann::json value) {
    // Keep the map alive for the whole call even if this copy of the store goes away.
    auto shared_nodes = nodes;
    auto guard = co_await shared_nodes->lock.write();
    // try_emplace leaves an existing entry untouched, so a repeated init keeps the stored value
    // and timestamp.
    NodeValue candidate{node_id, std::move(name), std::move(data_type), std::move(value), now_ms()};
    shared_nodes->map.try_emplace(std::move(node_id), std::move(candidate));
}

runtime::Task<void> OpcUaStore::write(std::string node_id, nlohmann::json value) {
    auto shared_nodes = nodes;
    auto guard = co_await shared_nodes->lock.write();
    auto found = shared_nodes->map.find(node_id);
    if (found != shared_nodes->map.end()) {
        found->second.value = std::move(value);
        found->second.timestamp = now_ms();
        co_return;
    }
    // An unknown node is created with its id as its name and "Variant" as its data type.
    NodeValue entry{node_id, node_id, "Variant", std::move(value), now_ms()};
    shared_nodes->map.emplace(std::move(node_id), std::move(entry));
}

OpcUaStore::TryUpdate OpcUaStore::try_update_existing(const std::string& node_id,
                                                      nlohmann::json value) {
    auto guard = nodes->lock.try_write();
    if (!guard) {
        return TryUpdate::busy;
    }
    auto found = nodes->map.find(node_id);
    if (found == nodes->map.end()) {
        return TryUpdate::missing;
    }
    found->second.value = std::move(value);
    found->second.timestamp = now_ms();
    return TryUpdate::updated;
}

}  // namespace zq_opcua::store
