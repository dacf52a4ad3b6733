#pragma once

// The device simulation: on every tick each register of a profile gets a value (a sine wave
// around its base plus uniform noise, held within optional limits, or a fixed truth value), which
// goes into the value store, into the built-in server's variables when the run is bound to them,
// and into the shared list of latest values.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/executor.hpp"
#include "uastack/server/address_space.hpp"
#include "zq_opcua/simulator_profile.hpp"
#include "zq_opcua/store.hpp"

namespace zq_opcua::simulator {

// The next noise draw of this thread, in (0, 1]. Each thread keeps its own xorshift32 state,
// starting at 0xDEADBEEF.
double xorshift32_f64();

// The identifier the server write uses for a register's node id: the text after "s=" when the
// node id reads "ns=<anything>;s=<identifier>", else the whole text.
std::string_view register_identifier(std::string_view node_id);

// The shared "a simulation runs" flag, with a stop signal of each run's own: a stop ends every
// run started before it for good, and a newer run supersedes the older ones, even when the flag
// has been set again in between. At most one run is active at a time.
class SimRunning {
  public:
    using RunId = std::uint64_t;

    // The flag as last set or cleared.
    bool is_set() const { return flag_.load(); }

    // Starts a new run: sets the flag and gives the run its id; every older run ends.
    RunId begin_run();

    // Clears the flag (an atomic swap) and ends every run started so far. Yields the flag's
    // previous state.
    bool stop();

    // True while `run` is the newest run and no stop came after it.
    bool is_active(RunId run) const {
        return newest_run_.load() == run && stopped_through_.load() < run;
    }

  private:
    std::mutex transitions_;  // orders begin_run and stop; never taken on the tick path
    std::atomic<bool> flag_{false};
    std::atomic<RunId> newest_run_{0};
    std::atomic<RunId> stopped_through_{0};
};

// The latest simulated values, one per register of the running profile; empty when idle.
struct SimValues {
    runtime::AsyncMutex mutex;
    std::vector<double> values;  // guarded by `mutex`
};

class Simulation {
  public:
    // A run that writes the store only ("new").
    static Simulation create(SimDeviceProfile profile);
    // A run that also writes the server's variables, in namespace `namespace_index`.
    static Simulation with_address_space(SimDeviceProfile profile,
                                         uastack::server::SharedAddressSpace address_space,
                                         std::uint16_t namespace_index);

    // Recomputes every value for `t` milliseconds since the run started.
    void tick_values(double t);

    // Pushes the values into the store and, with an address space, into the server's variables.
    // A busy store skips that register's store update for this tick; the address space is
    // waited for (its lock lets each side in within a turn of the other).
    void write_to_store(store::OpcUaStore& store);

    SimDeviceProfile profile;
    std::vector<double> values;                         // one per register, starting at its base
    uastack::server::SharedAddressSpace address_space;  // null when not bound to the server
    std::uint16_t namespace_index = 0;

  private:
    friend runtime::Task<void> simulation_loop(Simulation, std::chrono::steady_clock::time_point,
                                               std::uint64_t, store::OpcUaStore,
                                               std::shared_ptr<SimRunning>,
                                               std::shared_ptr<SimValues>, SimRunning::RunId);

    Simulation(SimDeviceProfile profile, uastack::server::SharedAddressSpace address_space,
               std::uint16_t namespace_index);

    // Writes register by register while `keep_going()` holds.
    template <class KeepGoing>
    void write_registers(store::OpcUaStore& store, KeepGoing keep_going);
    void write_register(uastack::server::AddressSpace& space, std::size_t index);
};

// Where a run writes besides the store: the running server's address space and its namespace.
struct ServerBinding {
    uastack::server::SharedAddressSpace address_space;  // null: the server was not running
    std::uint16_t namespace_index = 0;
};

// Seeds the store with one entry per register (existing entries are kept), starts a new run on
// `running` (which ends every older run) and spawns its task on the shared pool; returns once the
// task is spawned. The first tick follows at once. An interval of 0 ticks every millisecond.
runtime::Task<void> start_simulation(SimDeviceProfile profile, std::uint64_t interval_ms,
                                     store::OpcUaStore store, std::shared_ptr<SimRunning> running,
                                     std::shared_ptr<SimValues> sim_values, ServerBinding server);

// The body of a run's task: ticks until the run is no longer active.
runtime::Task<void> simulation_loop(Simulation simulation,
                                    std::chrono::steady_clock::time_point started,
                                    std::uint64_t interval_ms, store::OpcUaStore store,
                                    std::shared_ptr<SimRunning> running,
                                    std::shared_ptr<SimValues> sim_values, SimRunning::RunId run);

}  // namespace zq_opcua::simulator
