/*
 * Drives a simulated device: each tick computes a value for every register of a profile and writes
 * the values into an OpcUaStore and, when one is given, into an OPC UA address space.
 * start_simulation creates each register's store entry from its base value, claims a run id from
 * the shared SimRunning, and spawns simulation_loop, which wakes on a fixed schedule. Each tick
 * calls tick_values, then write_registers, and then copies the values into the shared SimValues. A
 * Simulation's values vector runs parallel to profile.registers, one slot per register, and the
 * loop ends once its run is no longer reported active.
 */
#include "zq_opcua/simulator.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>

#include "zq_opcua/node_id_text.hpp"

namespace zq_opcua::simulator {

namespace {

constexpr double kPi = 3.141592653589793;

// Each thread has its own generator state, and each starts from the same fixed seed, so every
// thread draws the same sequence from its start.
thread_local std::uint32_t noise_state = 0xDEADBEEFu;

// Gives the store form of a value: a boolean register is true from 0.5 up, and a NaN or infinite
// number is written as JSON null because JSON has no form for it.
nlohmann::json store_value(const SimRegisterDef& reg, double value) {
    if (reg.is_bool) {
        return value >= 0.5;
    }
    if (!std::isfinite(value)) {
        return nullptr;
    }
    return value;
}

}  // namespace

// Takes one xorshift step over this thread's state and scales it by the largest 32-bit value into
// the range 0 to 1.
double xorshift32_f64() {
    std::uint32_t s = noise_state;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    noise_state = s;
    return static_cast<double>(s) / 4294967295.0;
}

// Returns the identifier part of a string node id, so "ns=2;s=Tank.Level" gives "Tank.Level".
// Numeric ids, texts without "s=", and texts that split rejects come back whole.
std::string_view register_identifier(std::string_view node_id) {
    const auto parts = node_id_text::split(node_id);
    if (parts && parts->kind == 's' && parts->kind_has_equals) {
        return parts->body;
    }
    return node_id;
}

// Takes the next run id and raises the flag under the transition lock, so the id and the flag
// change together against a concurrent stop.
SimRunning::RunId SimRunning::begin_run() {
    std::lock_guard lock(transitions_);
    const RunId run = newest_run_.load() + 1;
    newest_run_.store(run);
    flag_.store(true);
    return run;
}

// Clears the flag and records the newest run id as stopped through, which covers every run begun
// so far. Returns whether the flag was set.
bool SimRunning::stop() {
    std::lock_guard lock(transitions_);
    const bool was_set = flag_.exchange(false);
    stopped_through_.store(newest_run_.load());
    return was_set;
}

// Seeds each register's value with its base, so values lines up index for index with
// profile.registers before the first tick.
Simulation::Simulation(SimDeviceProfile profile_in,
                       uastack::server::SharedAddressSpace address_space_in,
                       std::uint16_t namespace_index_in)
    : profile(std::move(profile_in)),
      address_space(std::move(address_space_in)),
      namespace_index(namespace_index_in) {
    values.reserve(profile.registers.size());
    for (const auto& reg : profile.registers) {
        values.push_back(reg.base);
    }
}

Simulation Simulation::create(SimDeviceProfile profile) {
    return Simulation(std::move(profile), nullptr, 0);
}

Simulation Simulation::with_address_space(SimDeviceProfile profile,
                                          uastack::server::SharedAddressSpace address_space,
                                          std::uint16_t namespace_index) {
    return Simulation(std::move(profile), std::move(address_space), namespace_index);
}

// simulation_loop passes t as milliseconds since the start, and each period divides it. For
// example, base 20, variance 5, noise 1, period 1000 and t 250 give a wave of sin(pi/2) = 1 and a
// value from 24.5 to 25.5, which is then held to min and max. Boolean registers get 1 or 0 from
// their base.
void Simulation::tick_values(double t) {
    for (std::size_t i = 0; i < profile.registers.size(); ++i) {
        const auto& reg = profile.registers[i];
        if (reg.is_bool) {
            values[i] = reg.base >= 0.5 ? 1.0 : 0.0;
            continue;
        }
        const double wave = std::sin(((t / reg.period) * kPi) * 2.0);
        const double draw = xorshift32_f64();
        double v = (reg.base + reg.variance * wave) + reg.noise * (draw - 0.5);
        // A NaN value, such as a zero period gives through the sine of an infinity, is replaced by
        // min, or by max when only max is set. With neither limit it stays NaN and is stored as
        // null.
        if (reg.min && (std::isnan(v) || v < *reg.min)) {
            v = *reg.min;
        }
        if (reg.max && (std::isnan(v) || v > *reg.max)) {
            v = *reg.max;
        }
        values[i] = v;
    }
}

// keep_going is asked before each register in both passes, so a stop seen mid-tick leaves the
// remaining registers at their previous values.
template <class KeepGoing>
void Simulation::write_registers(store::OpcUaStore& store, KeepGoing keep_going) {
    for (std::size_t i = 0; i < profile.registers.size() && keep_going(); ++i) {
        // A busy lock or a missing entry skips this register's store update for this tick.
        const auto& reg = profile.registers[i];
        (void)store.try_update_existing(reg.node_id, store_value(reg, values[i]));
    }
    if (!address_space) {
        return;
    }
    // Waits for its turn, once a tick: the lock's turns bound the wait to about one slice of the
    // peers' requests, while a try would fail for as long as peers keep it busy.
    auto space = address_space->write();
    for (std::size_t i = 0; i < profile.registers.size() && keep_going(); ++i) {
        write_register(*space, i);
    }
}

void Simulation::write_to_store(store::OpcUaStore& store) {
    write_registers(store, [] { return true; });
}

// Looks the register up as a string node id in the simulation's namespace. An absent node, or one
// that is not a variable, is skipped, and boolean registers are written as bool from 0.5 up.
void Simulation::write_register(uastack::server::AddressSpace& space, std::size_t index) {
    const auto& reg = profile.registers[index];
    const double value = values[index];
    const uastack::NodeId node_id =
        uastack::NodeId::string(namespace_index, std::string(register_identifier(reg.node_id)));
    const uastack::server::Node* node = space.find(node_id);
    if (node == nullptr || node->as_variable() == nullptr) {
        return;
    }
    const uastack::Variant variant =
        reg.is_bool ? uastack::Variant(value >= 0.5) : uastack::Variant(value);
    // A refused set is skipped; the next tick writes a fresh value.
    (void)space.set_variable_value(node_id, variant);
}

// Each store entry is created and awaited in turn before the run id is claimed and the loop is
// spawned; init_node keeps an entry that already exists.
runtime::Task<void> start_simulation(SimDeviceProfile profile, std::uint64_t interval_ms,
                                     store::OpcUaStore store, std::shared_ptr<SimRunning> running,
                                     std::shared_ptr<SimValues> sim_values, ServerBinding server) {
    Simulation simulation =
        server.address_space
            ? Simulation::with_address_space(std::move(profile), std::move(server.address_space),
                                             server.namespace_index)
            : Simulation::create(std::move(profile));
    for (const auto& reg : simulation.profile.registers) {
        nlohmann::json initial =
            reg.is_bool ? nlohmann::json(reg.base >= 0.5) : nlohmann::json(reg.base);
        co_await store.init_node(reg.node_id, reg.name, reg.data_type, std::move(initial));
    }
    const SimRunning::RunId run = running->begin_run();
    const auto started = std::chrono::steady_clock::now();
    runtime::spawn(runtime::executor(),
                   simulation_loop(std::move(simulation), started, interval_ms, std::move(store),
                                   std::move(running), std::move(sim_values), run));
}

// Runs until its run is no longer active. It checks before a tick's work and again after the
// writes, so a stop seen during the writes ends the loop without publishing that tick's values.
runtime::Task<void> simulation_loop(Simulation simulation,
                                    std::chrono::steady_clock::time_point started,
                                    std::uint64_t interval_ms, store::OpcUaStore store,
                                    std::shared_ptr<SimRunning> running,
                                    std::shared_ptr<SimValues> sim_values, SimRunning::RunId run) {
    // The timer cannot tick with a zero period; the smallest one is a millisecond. Periods beyond
    // a century are cut there so that the clock arithmetic cannot overflow.
    constexpr std::uint64_t kLongestPeriodMs = 100ull * 366 * 24 * 60 * 60 * 1000;
    const auto period = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::clamp<std::uint64_t>(interval_ms, 1, kLongestPeriodMs)));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now();  // the first tick completes at once
    const auto still_active = [&] { return running->is_active(run); };
    for (;;) {
        timer.expires_at(deadline);
        boost::system::error_code ignored;
        // The wait's error is discarded, so a cancelled or failed wait falls through to the
        // activity check just as a normal tick does.
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        // Late ticks fire one after another until the schedule is caught up.
        deadline += period;
        if (!still_active()) {
            co_return;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        // Uses the time elapsed since start_simulation, so the waves follow the clock even when
        // ticks are late.
        simulation.tick_values(static_cast<double>(elapsed.count()));
        simulation.write_registers(store, still_active);
        if (!still_active()) {
            co_return;
        }
        // The shared snapshot is replaced only when its mutex is free; a busy mutex skips this
        // tick's copy instead of stalling the loop.
        if (auto guard = sim_values->mutex.try_lock()) {
            sim_values->values = simulation.values;
        }
    }
}

}  // namespace zq_opcua::simulator
