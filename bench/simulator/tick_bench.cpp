// Cost of one simulation tick: computing sixteen registers and writing them into the store and
// the server's address space, as each tick of a run does.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "zq_opcua/server.hpp"
#include "zq_opcua/simulator.hpp"

namespace {

using zq_opcua::simulator::SimDeviceProfile;
using zq_opcua::simulator::SimRegisterDef;
using zq_opcua::simulator::Simulation;

// Builds one register per row of DEFAULT_NODES, copying its node id, name and data type. Every
// register gets the same numeric settings; only the last flag differs, and it is true exactly when
// the row's data type is "Boolean".
SimDeviceProfile sixteen_registers() {
    SimDeviceProfile profile{"bench", "Bench", "sixteen registers", {}};
    for (const auto& row : zq_opcua::server::DEFAULT_NODES) {
        const bool is_bool = row.data_type == "Boolean";
        profile.registers.push_back({std::string(row.node_id), std::string(row.name),
                                     std::string(row.data_type), 50.0, 5.0, 0.5, 20000.0, 0.0,
                                     100.0, is_bool});
    }
    return profile;
}

// Creates one node per register, holding that register's base value. It blocks on each init_node
// future in turn, so every node exists in the store before the store is returned.
zq_opcua::store::OpcUaStore seeded_store(const SimDeviceProfile& profile) {
    auto store = zq_opcua::store::OpcUaStore::create();
    for (const auto& reg : profile.registers) {
        boost::asio::co_spawn(runtime::executor(),
                              store.init_node(reg.node_id, reg.name, reg.data_type, reg.base),
                              boost::asio::use_future)
            .get();
    }
    return store;
}

void BM_TickValues(benchmark::State& state) {
    Simulation simulation = Simulation::create(sixteen_registers());
    double t = 0;
    // Time moves on by 1000 each iteration, so every tick computes values for a new time.
    // DoNotOptimize keeps the computed values from being discarded as unused.
    for (auto _ : state) {
        simulation.tick_values(t);
        t += 1000;
        benchmark::DoNotOptimize(simulation.values.data());
    }
}
BENCHMARK(BM_TickValues);

void BM_TickAndWrite(benchmark::State& state) {
    // Argument 0 builds a plain simulation. Argument 1 binds it to an address space, so comparing
    // the two timings shows the extra cost of also writing into the address space.
    const bool bound = state.range(0) != 0;
    auto profile = sixteen_registers();
    auto store = seeded_store(profile);
    auto space = std::make_shared<uastack::server::LockedAddressSpace>();
    // The space is populated with the default nodes before with_address_space binds the simulation
    // to it.
    zq_opcua::server::populate_nodes(space, 1, zq_opcua::server::ServerNodeDef::default_nodes());
    Simulation simulation =
        bound ? Simulation::with_address_space(profile, space, 1) : Simulation::create(profile);
    double t = 0;
    for (auto _ : state) {
        simulation.tick_values(t);
        simulation.write_to_store(store);
        t += 1000;
    }
}
BENCHMARK(BM_TickAndWrite)->Arg(0)->Arg(1)->ArgNames({"bound"});

}  // namespace
