/*
 * Tests the device simulator. It covers per-thread xorshift noise and Simulation::tick_values,
 * which turns each register's base, wave, noise and limits into a value. It also covers
 * write_to_store, which pushes values into an OpcUaStore and, when bound, into a server address
 * space; SimRunning's run tokens; and start_simulation's background tick loop. Tests share a
 * store, a running flag and a latest-values list through Shared, and read locked data through
 * small coroutines run to completion with run_task. Timing checks poll with eventually, and a run
 * counts as ended once it has dropped its reference to the values list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "../server/node_client.hpp"
#include "qv_test/wait.hpp"
#include "zq_opcua/server.hpp"
#include "zq_opcua/simulator.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qv_test::run_task;
using uastack::NodeId;
using uastack::Variant;
using zq_opcua::server::OpcUaServer;
using zq_opcua::server::ServerNodeDef;
using zq_opcua::simulator::ServerBinding;
using zq_opcua::simulator::SimDeviceProfile;
using zq_opcua::simulator::SimRegisterDef;
using zq_opcua::simulator::SimRunning;
using zq_opcua::simulator::Simulation;
using zq_opcua::simulator::SimValues;
using zq_opcua::store::OpcUaStore;
namespace uas = uastack::server;

// Marks a case in the limits table whose value is expected to be NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Its values in running tests are checked against the 175 to 195 limits.
SimRegisterDef temperature() {
    return {"ns=2;s=Reactor.Temperature",
            "Temperature",
            "Double",
            185.4,
            1.2,
            0.3,
            25000.0,
            175.0,
            195.0,
            false};
}

// With no variance, no noise and no limits, every tick yields exactly base, so expected values can
// be written as plain numbers.
SimRegisterDef flat(std::string node_id, double base) {
    return {std::move(node_id), "Flat",       "Double", base, 0.0, 0.0, 1000.0,
            std::nullopt,       std::nullopt, false};
}

// Variance, noise and the 2 to 3 limits are set only to show that boolean registers ignore them:
// the value is 1 or 0 from base, and a base of 0.5 ticks to 1.0.
SimRegisterDef boolean(std::string node_id, double base) {
    return {std::move(node_id), "Flag", "Boolean", base, 5.0, 5.0, 1000.0, 2.0, 3.0, true};
}

SimDeviceProfile profile_of(std::vector<SimRegisterDef> registers) {
    return {"test", "Test device", "for tests", std::move(registers)};
}

// Runs `body` on a thread that has not drawn noise before.
void on_fresh_thread(const std::function<void()>& body) {
    // The noise state belongs to each thread, so a new thread gives a known sequence of draws
    // regardless of earlier tests.
    std::thread(body).join();
}

// Builds an address space outside any server, under namespace index 1, the index a started server
// uses.
uas::SharedAddressSpace address_space_with(const std::vector<ServerNodeDef>& defs) {
    auto space = std::make_shared<uas::LockedAddressSpace>();
    zq_opcua::server::populate_nodes(space, 1, defs);
    return space;
}

Variant value_in(const uas::SharedAddressSpace& space, const NodeId& id) {
    auto read = space->read();
    const auto* node = read->find(id);
    if (node == nullptr || node->as_variable() == nullptr) {
        return Variant();
    }
    return node->as_variable()->value().value.value_or(Variant());
}

// Reads without taking the lock. A missing key returns the string "absent", which tests can tell
// apart from a null value.
json store_value(const OpcUaStore& store, const std::string& key) {
    auto found = store.nodes->map.find(key);
    return found == store.nodes->map.end() ? json("absent") : found->second.value;
}

// Reads a store entry under the store's lock while a run may be writing it.
json locked_store_value(OpcUaStore store, std::string key) {
    // Store and key are passed by value into the coroutine, so its frame owns them while it waits
    // for the read lock.
    return run_task([](OpcUaStore s, std::string k) -> runtime::Task<json> {
        auto guard = co_await s.nodes->lock.read();
        co_return store_value(s, k);
    }(std::move(store), std::move(key)));
}

std::vector<double> latest_values(std::shared_ptr<SimValues> values) {
    return run_task([](std::shared_ptr<SimValues> v) -> runtime::Task<std::vector<double>> {
        auto guard = co_await v->mutex.lock();
        co_return v->values;
    }(std::move(values)));
}

// Emptying the list means a later non-empty read proves that a tick ran after this point.
void clear_values(const std::shared_ptr<SimValues>& values) {
    run_task([](std::shared_ptr<SimValues> v) -> runtime::Task<void> {
        auto guard = co_await v->mutex.lock();
        v->values.clear();
    }(values));
}

// The simulation's waits: checked every 5 ms, for at most five seconds.
bool wait_until(const std::function<bool()>& condition) {
    return qv_test::eventually(condition, 5s, 5ms);
}

struct Shared {
    OpcUaStore store = OpcUaStore::create();
    std::shared_ptr<SimRunning> running = std::make_shared<SimRunning>();
    std::shared_ptr<SimValues> values = std::make_shared<SimValues>();
};

// start_simulation returns once the run is started, and the ticking goes on in the background. The
// default binding connects no server. A separate values list lets a test watch one run apart from
// the next.
void start(Shared& shared, SimDeviceProfile profile, std::uint64_t interval_ms,
           ServerBinding binding = {}, std::shared_ptr<SimValues> values = nullptr) {
    run_task(zq_opcua::simulator::start_simulation(std::move(profile), interval_ms, shared.store,
                                                   shared.running, values ? values : shared.values,
                                                   binding));
}

TEST(Xorshift, FirstDrawsFromTheStartingState) {
    on_fresh_thread([] {
        // Each draw is the new 32-bit state divided by 4294967295, so results lie between 0 and 1.
        const std::uint32_t states[] = {0x477D20B7u, 0x8E1D9142u, 0xBA8C2458u};
        for (std::uint32_t state : states) {
            EXPECT_EQ(zq_opcua::simulator::xorshift32_f64(),
                      static_cast<double>(state) / 4294967295.0);
        }
    });
    // Every thread starts from the same state.
    on_fresh_thread([] { EXPECT_NEAR(zq_opcua::simulator::xorshift32_f64(), 0.2792530, 1e-7); });
}

TEST(TickValues, FirstTickOfTemperatureOnAFreshThread) {
    on_fresh_thread([] {
        Simulation simulation = Simulation::create(profile_of({temperature()}));
        EXPECT_EQ(simulation.values, std::vector<double>{185.4});
        // Create sets each value to its base. At t = 0 the wave term is zero, and the result
        // matches 185.4 + 0.3 × (0.2792530 − 0.5) ≈ 185.33378.
        simulation.tick_values(0.0);
        EXPECT_EQ(simulation.values[0], 185.33377591459634);
    });
}

// Booleans draw no noise: the Temperature register, fourth in the list, still gets the thread's
// first draw and the same value as in the test above.
TEST(TickValues, BooleanRegistersDrawNoNoiseAndIgnoreLimits) {
    on_fresh_thread([] {
        Simulation simulation = Simulation::create(
            profile_of({boolean("a", 1.0), boolean("b", 0.0), boolean("c", 0.5), temperature()}));
        EXPECT_EQ(simulation.values[0], 1.0);  // starts at its base
        simulation.tick_values(0.0);
        EXPECT_EQ(simulation.values[0], 1.0);
        EXPECT_EQ(simulation.values[1], 0.0);
        EXPECT_EQ(simulation.values[2], 1.0);
        // The Temperature register got the thread's first draw.
        EXPECT_EQ(simulation.values[3], 185.33377591459634);
    });
}

TEST(TickValues, LimitsAndZeroPeriods) {
    struct Case {
        const char* what;
        double base, variance, noise, period;
        std::optional<double> min, max;
        double t;
        double expected;  // NaN: the value is NaN
    };
    // A quarter period gives 10 + 2 × sin(π/2) = 12, and min above max yields max. A zero period
    // without limits gives NaN; any limit replaces that NaN. With both limits, the result is min
    // unless min exceeds max, in which case it is max.
    const Case cases[] = {
        {"min above max gives max", 100, 10, 1, 1000, 10, 5, 123, 5},
        {"below min", 0, 0, 0, 1000, 10, std::nullopt, 0, 10},
        {"above max", 100, 0, 0, 1000, std::nullopt, 50, 0, 50},
        {"quarter period peak", 10, 2, 0, 1000, std::nullopt, std::nullopt, 250, 12},
        {"zero period with min", 10, 1, 0, 0, 3, std::nullopt, 0, 3},
        {"zero period with max", 10, 1, 0, 0, std::nullopt, 7, 50, 7},
        {"zero period with min above max", 10, 1, 0, 0, 9, 4, 50, 4},
        {"zero period with both", 10, 1, 0, 0, 1, 20, 50, 1},
        {"zero period without limits", 10, 1, 0, 0, std::nullopt, std::nullopt, 50, kNaN},
    };
    for (const auto& c : cases) {
        Simulation simulation = Simulation::create(profile_of(
            {{"x", "x", "Double", c.base, c.variance, c.noise, c.period, c.min, c.max, false}}));
        simulation.tick_values(c.t);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(simulation.values[0])) << c.what;
        } else {
            EXPECT_NEAR(simulation.values[0], c.expected, 1e-9) << c.what;
        }
    }
}

TEST(RegisterIdentifier, StringFormOrTheWholeText) {
    using zq_opcua::simulator::register_identifier;
    // Returns what follows the first ";s=" only when the text starts with a lowercase "ns=",
    // keeping any later semicolons; any other text, including the i= form, comes back whole.
    const std::pair<const char*, const char*> cases[] = {
        {"ns=2;s=Reactor.Temperature", "Reactor.Temperature"},
        {"ns=7;s=a;b", "a;b"},
        {"ns=;s=X", "X"},
        {"ns=2;s=", ""},
        {"ns=2;i=5", "ns=2;i=5"},
        {"Reactor.Temperature", "Reactor.Temperature"},
        {"ns=2", "ns=2"},
        {"NS=2;s=X", "NS=2;s=X"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(register_identifier(text), expected) << text;
    }
}

TEST(WriteToStore, UpdatesSeededEntriesAndMatchingVariablesOnly) {
    OpcUaStore store = OpcUaStore::create();
    auto space = address_space_with({{"ns=2;s=Reactor.Temperature", "Temperature", "Double"},
                                     {"ns=2;s=Counter", "Counter", "Int32"},
                                     {"ns=2;s=Label", "Label", "String"},
                                     {"ns=2;s=Flag", "Flag", "Boolean"},
                                     {"ns=2;i=5", "Numeric", "Double"},
                                     {"Bare", "Bare", "Double"}});
    // The 1 is the namespace index used for lookups, so "ns=9" and "ns=2" registers both find
    // namespace-1 variables by their string identifier.
    Simulation simulation = Simulation::with_address_space(
        profile_of({flat("ns=9;s=Counter", 7), flat("ns=2;s=Label", 1.5), boolean("ns=2;s=Flag", 1),
                    flat("ns=2;s=Nowhere", 4), flat("ns=2;i=5", 6), flat("Bare", 8),
                    flat("ns=2;s=Unseeded", 9), flat("ns=2;s=Reactor.Temperature", 1),
                    flat("ns=2;s=Reactor.Temperature", 2)}),
        space, 1);
    // Every key but Unseeded is seeded with name "seeded" and type "Seeded", to show that
    // write_to_store changes only the value and never creates entries.
    for (const char* key : {"ns=9;s=Counter", "ns=2;s=Label", "ns=2;s=Flag", "ns=2;s=Nowhere",
                            "ns=2;i=5", "Bare", "ns=2;s=Reactor.Temperature"}) {
        run_task(store.init_node(key, "seeded", "Seeded", "old"));
    }
    simulation.tick_values(0.0);
    simulation.write_to_store(store);

    // Created as Int32 or String, the variables receive a Double all the same.
    EXPECT_EQ(value_in(space, NodeId::string(1, "Counter")), Variant(7.0));
    EXPECT_EQ(value_in(space, NodeId::string(1, "Label")), Variant(1.5));
    EXPECT_EQ(value_in(space, NodeId::string(1, "Flag")), Variant(true));
    EXPECT_EQ(value_in(space, NodeId::string(1, "Bare")), Variant(8.0));
    // The numeric form is looked up as a string identifier and matches nothing.
    EXPECT_EQ(value_in(space, NodeId::numeric(1, 5)), Variant(0.0));
    // Two registers on one node: the later one stays.
    EXPECT_EQ(value_in(space, NodeId::string(1, "Reactor.Temperature")), Variant(2.0));

    EXPECT_EQ(store_value(store, "ns=9;s=Counter"), json(7.0));
    EXPECT_EQ(store_value(store, "ns=2;s=Flag"), json(true));
    EXPECT_EQ(store_value(store, "ns=2;s=Nowhere"), json(4.0));
    EXPECT_EQ(store_value(store, "ns=2;s=Reactor.Temperature"), json(2.0));
    EXPECT_EQ(store_value(store, "ns=2;s=Unseeded"), json("absent"));
    EXPECT_EQ(store.nodes->map.at("ns=2;s=Flag").name, "seeded");
    EXPECT_EQ(store.nodes->map.at("ns=2;s=Flag").data_type, "Seeded");
}

TEST(WriteToStore, NonFiniteValuesGoToTheStoreAsNullAndToTheServerAsNaN) {
    OpcUaStore store = OpcUaStore::create();
    auto space = address_space_with({{"ns=2;s=Wave", "Wave", "Double"}});
    SimRegisterDef wave = flat("ns=2;s=Wave", 10);
    // A zero period with no limits makes the tick produce NaN, as in the limits table.
    wave.period = 0.0;
    Simulation simulation = Simulation::with_address_space(profile_of({wave}), space, 1);
    run_task(store.init_node("ns=2;s=Wave", "Wave", "Double", 10.0));
    simulation.tick_values(0.0);
    simulation.write_to_store(store);
    EXPECT_TRUE(store_value(store, "ns=2;s=Wave").is_null());
    const Variant written = value_in(space, NodeId::string(1, "Wave"));
    ASSERT_NE(written.get_if<double>(), nullptr);
    EXPECT_TRUE(std::isnan(*written.get_if<double>()));
}

// A busy store skips the tick's update, while the address space is waited for: a peer's
// request holds it for one slice at a time, and skipping would starve the ticks under a stream.
TEST(WriteToStore, ABusyStoreIsSkippedAndTheAddressSpaceWaitedFor) {
    OpcUaStore store = OpcUaStore::create();
    auto space = address_space_with({{"ns=2;s=Level", "Level", "Double"}});
    Simulation simulation =
        Simulation::with_address_space(profile_of({flat("ns=2;s=Level", 42)}), space, 1);
    run_task(store.init_node("ns=2;s=Level", "Level", "Double", 0.0));
    simulation.tick_values(0.0);
    {
        // Holding the store's write lock makes write_to_store find it busy. The store keeps 0.0,
        // but the address space still gets 42.
        auto held = store.nodes->lock.try_write();
        ASSERT_TRUE(held);
        simulation.write_to_store(store);
        EXPECT_EQ(store_value(store, "ns=2;s=Level"), json(0.0));
    }
    EXPECT_EQ(value_in(space, NodeId::string(1, "Level")), Variant(42.0));

    // Next, a read lock on the address space is held so the tick has to wait for it.
    simulation.values[0] = 43;
    std::thread tick;
    {
        auto held = space->read();
        // The tick runs elsewhere while this thread reads the address space.
        tick = std::thread([&] { simulation.write_to_store(store); });
        // One waiting writer shows the tick is blocked on the address space rather than skipping
        // it; meanwhile the old value stays visible.
        EXPECT_TRUE(qv_test::eventually([&] { return space->writers_waiting() == 1; },
                                        std::chrono::seconds(30)));
        EXPECT_EQ((*held).read_value(NodeId::string(1, "Level")).value, Variant(42.0));
    }
    // Once the read lock is released, the waiting tick writes 43 to both the address space and the
    // store.
    tick.join();
    EXPECT_EQ(value_in(space, NodeId::string(1, "Level")), Variant(43.0));
    EXPECT_EQ(store_value(store, "ns=2;s=Level"), json(43.0));
}

TEST(SimRunning, AStopEndsEveryEarlierRunAndANewRunSupersedesOlderOnes) {
    SimRunning running;
    EXPECT_FALSE(running.is_set());
    // begin_run sets the flag and returns a token. stop clears the flag and returns true only if
    // it was set. A token stays inactive for good once it has been stopped or replaced by a newer
    // run.
    const auto first = running.begin_run();
    EXPECT_TRUE(running.is_set());
    EXPECT_TRUE(running.is_active(first));
    EXPECT_TRUE(running.stop());
    EXPECT_FALSE(running.is_set());
    EXPECT_FALSE(running.is_active(first));
    const auto second = running.begin_run();
    EXPECT_TRUE(running.is_set());
    EXPECT_FALSE(running.is_active(first));  // final, although the flag is set again
    EXPECT_TRUE(running.is_active(second));
    const auto third = running.begin_run();
    EXPECT_FALSE(running.is_active(second));
    EXPECT_TRUE(running.is_active(third));
    EXPECT_TRUE(running.stop());
    EXPECT_FALSE(running.stop());
}

TEST(StartSimulation, SeedsTheStoreSetsTheFlagAndTicksIntoTheStoreAndValues) {
    Shared shared;
    run_task(shared.store.init_node("ns=2;s=Reactor.Temperature", "Temperature", "Double", 0.0));
    // start seeds store entries for the registers. An entry seeded before keeps its name, while
    // new ones take the register's data type.
    start(shared, profile_of({temperature(), boolean("ns=2;s=Flag", 1), flat("ns=2;s=F", 3)}), 10);
    EXPECT_TRUE(shared.running->is_set());
    // The entry seeded earlier keeps its name and data type; new ones take the register's.
    EXPECT_EQ(shared.store.nodes->map.at("ns=2;s=Reactor.Temperature").name, "Temperature");
    EXPECT_EQ(shared.store.nodes->map.at("ns=2;s=Flag").data_type, "Boolean");
    ASSERT_TRUE(wait_until([&] { return latest_values(shared.values).size() == 3; }));
    ASSERT_TRUE(wait_until([&] {
        const json t = locked_store_value(shared.store, "ns=2;s=Reactor.Temperature");
        return t.is_number() && t.get<double>() >= 175 && t.get<double>() <= 195;
    }));
    EXPECT_EQ(locked_store_value(shared.store, "ns=2;s=Flag"), json(true));
    EXPECT_EQ(latest_values(shared.values)[1], 1.0);
    EXPECT_EQ(latest_values(shared.values)[2], 3.0);
    shared.running->stop();
    // A use count of 1 means the run has released its pointer to the values list, so it has ended.
    ASSERT_TRUE(wait_until([&] { return shared.values.use_count() == 1; }));
}

TEST(StartSimulation, ATickWithTheStoreLockHeldSkipsTheStoreAndCompletes) {
    Shared shared;
    start(shared, profile_of({temperature()}), 5);
    ASSERT_TRUE(wait_until([&] { return !latest_values(shared.values).empty(); }));
    {
        // While the test holds the store lock, ticks still run: the list refills, and the store
        // entry stays equal to the copy taken before.
        auto held = shared.store.nodes->lock.try_write();
        ASSERT_TRUE(held);
        const auto before = shared.store.nodes->map.at("ns=2;s=Reactor.Temperature");
        clear_values(shared.values);
        // Ticks go on while the lock is held: the value list fills again.
        EXPECT_TRUE(wait_until([&] { return !latest_values(shared.values).empty(); }));
        EXPECT_EQ(shared.store.nodes->map.at("ns=2;s=Reactor.Temperature"), before);
    }
    shared.running->stop();
}

TEST(StartSimulation, AStopIsFinalEvenAfterANewerRunSetTheFlagAgain) {
    Shared shared;
    auto old_values = std::make_shared<SimValues>();
    run_task(shared.store.init_node("ns=2;s=Shared", "Shared", "Double", 0.0));
    // The 300 ms interval keeps the old run asleep across the stop and the new start, so it wakes
    // holding an outdated token.
    start(shared, profile_of({flat("ns=2;s=Shared", 100)}), 300, {}, old_values);
    ASSERT_TRUE(wait_until([&] { return !latest_values(old_values).empty(); }));
    shared.running->stop();
    clear_values(old_values);
    start(shared, profile_of({flat("ns=2;s=Shared", 200)}), 5);
    EXPECT_TRUE(shared.running->is_set());
    // The old run ends at its next tick, without writing.
    ASSERT_TRUE(wait_until([&] { return old_values.use_count() == 1; }));
    // The old run ends without adding to its list, and the store shows the new run's value.
    EXPECT_TRUE(latest_values(old_values).empty());
    EXPECT_EQ(locked_store_value(shared.store, "ns=2;s=Shared"), json(200.0));
    shared.running->stop();
}

TEST(StartSimulation, ASecondStartEndsTheFirstRunAndOnlyTheNewOneWrites) {
    Shared shared;
    auto old_values = std::make_shared<SimValues>();
    run_task(shared.store.init_node("ns=2;s=Shared", "Shared", "Double", 0.0));
    start(shared, profile_of({flat("ns=2;s=Shared", 100)}), 5, {}, old_values);
    ASSERT_TRUE(wait_until(
        [&] { return locked_store_value(shared.store, "ns=2;s=Shared") == json(100.0); }));
    // A second start without a stop replaces the first run. Twenty samples over about 100 ms see
    // only the new run's 200.
    start(shared, profile_of({flat("ns=2;s=Shared", 200)}), 5);
    ASSERT_TRUE(wait_until([&] { return old_values.use_count() == 1; }));
    for (int sample = 0; sample < 20; ++sample) {
        EXPECT_EQ(locked_store_value(shared.store, "ns=2;s=Shared"), json(200.0));
        std::this_thread::sleep_for(5ms);
    }
    shared.running->stop();
}

TEST(StartSimulation, ZeroIntervalTicksEveryMillisecond) {
    Shared shared;
    // An interval of 0 still produces ticks, and the run still stops.
    start(shared, profile_of({flat("ns=2;s=F", 1)}), 0);
    EXPECT_TRUE(wait_until([&] { return !latest_values(shared.values).empty(); }));
    shared.running->stop();
    ASSERT_TRUE(wait_until([&] { return shared.values.use_count() == 1; }));
}

// A running simulation's time base is milliseconds: a sine of one second, ±10 around 50,
// sweeps its whole range within a few seconds of ticks (seconds in its place would keep it
// within 50.1 for minutes).
TEST(StartSimulation, ARunsWaveFollowsTheClockInMilliseconds) {
    Shared shared;
    const SimRegisterDef wave{"ns=2;s=Wave", "Wave", "Double",     50.0,         10.0,
                              0.0,           1000.0, std::nullopt, std::nullopt, false};
    // There is no noise, so values stay within 40 to 60. Seeing 42 and 58 needs the wave to sweep
    // most of its ±10.
    start(shared, profile_of({wave}), 5);
    double lowest = 50.0;
    double highest = 50.0;
    const bool swept = qv_test::eventually(
        [&] {
            const auto values = latest_values(shared.values);
            if (!values.empty()) {
                lowest = std::min(lowest, values[0]);
                highest = std::max(highest, values[0]);
            }
            return lowest <= 42.0 && highest >= 58.0;
        },
        30s, 5ms);
    EXPECT_TRUE(swept) << "values seen: " << lowest << " to " << highest;
    EXPECT_GE(lowest, 40.0);
    EXPECT_LE(highest, 60.0);
    shared.running->stop();
    ASSERT_TRUE(wait_until([&] { return shared.values.use_count() == 1; }));
}

// Runs the external client's read command and collects each result's "value"; if the output is not
// an array, the list is empty.
std::vector<json> read_from_client(const std::string& url, const std::vector<std::string>& ids) {
    std::vector<std::string> arguments = {"read"};
    arguments.insert(arguments.end(), ids.begin(), ids.end());
    const auto run = zq_test::run_node_client(url, arguments);
    EXPECT_TRUE(run.ok()) << run.error << run.output;
    const json values = zq_test::result_of(run);
    std::vector<json> out;
    if (values.is_array()) {
        for (const auto& v : values) {
            out.push_back(v["value"]);
        }
    }
    return out;
}

TEST(StartSimulation, ARunBoundToTheServerChangesWhatAClientReads) {
    OpcUaServer server;
    auto started = run_task(server.start(0, ServerNodeDef::default_nodes()));
    ASSERT_TRUE(started.ok()) << started.error();
    Shared shared;
    // Binding to the server's address space and namespace index makes ticks write the served
    // variables. A register whose node is unknown has nothing there to update.
    start(shared,
          profile_of(
              {temperature(), boolean("ns=2;s=Boiler.BurnerActive", 1), flat("ns=2;s=Unknown", 1)}),
          20, {server.address_space, server.namespace_index});

    const std::vector<std::string> ids = {"ns=1;s=Reactor.Temperature",
                                          "ns=1;s=Boiler.BurnerActive"};
    const auto first = read_from_client(*started, ids);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_TRUE(first[0].is_number());
    EXPECT_GE(first[0].get<double>(), 175);
    EXPECT_LE(first[0].get<double>(), 195);
    EXPECT_EQ(first[1], json(true));
    std::this_thread::sleep_for(100ms);
    const auto second = read_from_client(*started, ids);
    ASSERT_EQ(second.size(), 2u);
    // Temperature carries noise and a wave, so two reads 100 ms apart differ.
    EXPECT_NE(first[0], second[0]);

    shared.running->stop();
    ASSERT_TRUE(run_task(server.stop()).ok());
}

// A reader holding the value list must not stall the run: the tick only tries that lock.
TEST(StartSimulation, TicksGoOnIntoTheStoreAndTheServerWhileTheValueListIsHeld) {
    OpcUaServer server;
    auto started = run_task(server.start(0, ServerNodeDef::default_nodes()));
    ASSERT_TRUE(started.ok()) << started.error();
    Shared shared;
    start(shared, profile_of({temperature()}), 5, {server.address_space, server.namespace_index});
    ASSERT_TRUE(qv_test::eventually([&] { return !latest_values(shared.values).empty(); }, 10s));
    const NodeId temperature_id = NodeId::string(server.namespace_index, "Reactor.Temperature");
    {
        // try_lock holds the values mutex without blocking. Each round then waits for both the
        // store and the served value to change while the lock stays held.
        auto held = shared.values->mutex.try_lock();
        ASSERT_TRUE(held);
        // The tick under way when the lock was taken may still write once; the ticks after it
        // must write without waiting for the lock.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const json stored = locked_store_value(shared.store, "ns=2;s=Reactor.Temperature");
            const Variant served = value_in(server.address_space, temperature_id);
            const bool updated = qv_test::eventually(
                [&] {
                    return locked_store_value(shared.store, "ns=2;s=Reactor.Temperature") !=
                               stored &&
                           value_in(server.address_space, temperature_id) != served;
                },
                10s);
            EXPECT_TRUE(updated) << "no tick wrote while the value list was held";
            if (!updated) {
                break;
            }
        }
    }
    shared.running->stop();
    ASSERT_TRUE(run_task(server.stop()).ok());
}

TEST(StartSimulation, ARunStartedWhileTheServerWasStoppedWritesOnlyTheStore) {
    Shared shared;
    run_task(shared.store.init_node("ns=2;s=Reactor.Temperature", "Temperature", "Double", 0.0));
    // The run starts without a binding, so the server started afterwards never receives its
    // values. A client keeps reading 0.0 while the store changes.
    start(shared, profile_of({temperature()}), 10);
    OpcUaServer server;
    auto started = run_task(server.start(0, ServerNodeDef::default_nodes()));
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(wait_until([&] {
        return locked_store_value(shared.store, "ns=2;s=Reactor.Temperature") != json(0.0);
    }));
    // Gives further ticks time to reach the server if they were going to.
    std::this_thread::sleep_for(50ms);
    const auto read = read_from_client(*started, {"ns=1;s=Reactor.Temperature"});
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], json(0.0));
    shared.running->stop();
    ASSERT_TRUE(run_task(server.stop()).ok());
}

}  // namespace
