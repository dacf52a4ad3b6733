#include "zq_opcua/store.hpp"

namespace zq_opcua::store {

std::uint64_t unix_ms_at(std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    const auto since_epoch = instant.time_since_epoch();
    if (since_epoch < system_clock::duration::zero()) {
        return 0;
    }
    const auto whole_seconds = duration_cast<seconds>(since_epoch);
    const auto sub_second_ns = duration_cast<nanoseconds>(since_epoch - whole_seconds);
    return static_cast<std::uint64_t>(whole_seconds.count()) * 1000 +
           static_cast<std::uint64_t>(sub_second_ns.count()) / 1'000'000;
}

std::uint64_t now_ms() {
    return unix_ms_at(std::chrono::system_clock::now());
}

OpcUaStore OpcUaStore::create() {
    return OpcUaStore(std::make_shared<Nodes>(), std::make_shared<std::atomic<bool>>(false));
}

runtime::Task<void> OpcUaStore::init_node(std::string node_id, std::string name,
                                          std::string data_type, nlohmann::json value) {
    // Keep the map alive for the whole call even if this copy of the store goes away.
    auto shared_nodes = nodes;
    auto guard = co_await shared_nodes->lock.write();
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
