#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "zq_opcua/values.hpp"

#include "runtime/async_rwlock.hpp"
#include "runtime/executor.hpp"

namespace zq_opcua::store {

// One entry of the store. `name` and `data_type` are fixed when the entry is inserted; only
// `value` and `timestamp` change afterwards.
struct NodeValue {
    std::string node_id;
    std::string name;
    std::string data_type;
    nlohmann::json value;
    std::uint64_t timestamp = 0;  // Unix milliseconds of the last insertion or update

    bool operator==(const NodeValue&) const = default;
};

// Current Unix time in milliseconds; 0 when the clock reads before 1970 (and the same rule for
// a given instant).
using values::now_ms;
using values::unix_ms_at;

// Latest value of every server variable that was seeded or written, keyed by exact node-id text,
// plus the flag that tells whether the built-in server runs. Copies share the map, its lock and
// the flag.
class OpcUaStore {
  public:
    using NodeMap = std::unordered_map<std::string, NodeValue>;

    // The map together with the asynchronous read-write lock that guards it.
    struct Nodes {
        runtime::AsyncRwLock lock;
        NodeMap map;
    };

    // Outcome of a write that must not wait.
    enum class TryUpdate { updated, missing, busy };

    static OpcUaStore create();

    // Inserts the entry when the key is absent; an existing entry stays exactly as it was.
    runtime::Task<void> init_node(std::string node_id, std::string name, std::string data_type,
                                  nlohmann::json value);

    // Replaces the value and timestamp of an entry, or inserts one named after its node id with
    // the data type "Variant".
    runtime::Task<void> write(std::string node_id, nlohmann::json value);

    // For the simulation tick: updates an existing entry only if the lock is free right now;
    // never inserts and never waits.
    TryUpdate try_update_existing(const std::string& node_id, nlohmann::json value);

    void set_server_running(bool running) { server_running->store(running); }
    bool is_server_running() const { return server_running->load(); }

    std::shared_ptr<Nodes> nodes;
    std::shared_ptr<std::atomic<bool>> server_running;

  private:
    OpcUaStore(std::shared_ptr<Nodes> nodes, std::shared_ptr<std::atomic<bool>> running)
        : nodes(std::move(nodes)), server_running(std::move(running)) {}
};

}  // namespace zq_opcua::store
