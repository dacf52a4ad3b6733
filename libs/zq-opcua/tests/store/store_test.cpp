/*
 * Exercises OpcUaStore, a shared map from node-id text to NodeValue entries plus a server-running
 * flag, through its seeding, writing and non-blocking update calls, and checks the millisecond
 * clock helpers. Each async store call is passed to run_task, and the map is read right after it
 * returns, so every check depends on that call having finished the task first. Entries are read
 * directly through store.nodes->map, and only the try-update test touches the lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qv_test/wait.hpp"
#include "zq_opcua/store.hpp"

namespace {

using nlohmann::json;
using qv_test::run_task;
using zq_opcua::store::NodeValue;
using zq_opcua::store::OpcUaStore;

// Reads the map directly, without the store's lock. It returns a copy, so a value captured here
// stays fixed while later calls change the map, as the init test relies on.
NodeValue entry_of(const OpcUaStore& store, const std::string& key) {
    return store.nodes->map.at(key);
}

TEST(OpcUaStore, StartsEmptyWithTheServerFlagCleared) {
    auto store = OpcUaStore::create();
    EXPECT_TRUE(store.nodes->map.empty());
    EXPECT_FALSE(store.is_server_running());
}

TEST(OpcUaStore, InitNodeInsertsOnceAndNeverOverwrites) {
    auto store = OpcUaStore::create();
    // Taken before the insert so the entry's timestamp can be bounded from below without knowing
    // the exact clock reading.
    const auto before = zq_opcua::store::now_ms();
    run_task(store.init_node("ns=2;s=Reactor.Level", "Level", "Double", 0.0));
    const NodeValue first = entry_of(store, "ns=2;s=Reactor.Level");
    EXPECT_EQ(first.node_id, "ns=2;s=Reactor.Level");
    EXPECT_EQ(first.name, "Level");
    EXPECT_EQ(first.data_type, "Double");
    EXPECT_EQ(first.value, json(0.0));
    EXPECT_GE(first.timestamp, before);

    // Same key with a different name, type and value: the first entry, timestamp included, must
    // survive unchanged and no second entry may appear.
    run_task(store.init_node("ns=2;s=Reactor.Level", "Other", "Boolean", true));
    EXPECT_EQ(entry_of(store, "ns=2;s=Reactor.Level"), first);
    EXPECT_EQ(store.nodes->map.size(), 1u);
}

TEST(OpcUaStore, WriteUpdatesOnlyValueAndTimestampOfASeededEntry) {
    auto store = OpcUaStore::create();
    run_task(store.init_node("ns=2;s=Boiler.BurnerActive", "BurnerActive", "Boolean", false));
    // The integer 5 goes into an entry seeded as Boolean. The write keeps name and data_type and
    // stores the value with its integer kind, not converted to the declared type.
    run_task(store.write("ns=2;s=Boiler.BurnerActive", 5));
    const NodeValue written = entry_of(store, "ns=2;s=Boiler.BurnerActive");
    EXPECT_EQ(written.name, "BurnerActive");
    EXPECT_EQ(written.data_type, "Boolean");
    EXPECT_EQ(written.value, json(5));
    EXPECT_TRUE(written.value.is_number_integer());
}

TEST(OpcUaStore, WriteToAnAbsentKeyInsertsAVariantEntryNamedByItsId) {
    auto store = OpcUaStore::create();
    // With no seed, write creates the entry itself, using the id text as its name and Variant as
    // its type.
    run_task(store.write("ns=5;s=Reactor.Status.Running", 1.5));
    const NodeValue inserted = entry_of(store, "ns=5;s=Reactor.Status.Running");
    EXPECT_EQ(inserted.node_id, "ns=5;s=Reactor.Status.Running");
    EXPECT_EQ(inserted.name, "ns=5;s=Reactor.Status.Running");
    EXPECT_EQ(inserted.data_type, "Variant");
    EXPECT_EQ(inserted.value, json(1.5));
}

TEST(OpcUaStore, KeysAreExactTexts) {
    auto store = OpcUaStore::create();
    // Differences in letter case, in the namespace index and a leading space each make a separate
    // key, giving four entries.
    for (const char* key : {"ns=2;s=Reactor.Level", "ns=2;s=reactor.level", "ns=3;s=Reactor.Level",
                            " ns=2;s=Reactor.Level"}) {
        run_task(store.init_node(key, "Level", "Double", 0.0));
    }
    EXPECT_EQ(store.nodes->map.size(), 4u);
}

TEST(OpcUaStore, CopiesShareEntriesAndFlag) {
    auto store = OpcUaStore::create();
    // The copy refers to the same entries and flag, so a change made through either one is seen by
    // the other, in both directions.
    OpcUaStore copy = store;
    run_task(copy.init_node("ns=2;s=pH_Value", "pH", "Double", 7.0));
    copy.set_server_running(true);
    EXPECT_EQ(entry_of(store, "ns=2;s=pH_Value").value, json(7.0));
    EXPECT_TRUE(store.is_server_running());
    store.set_server_running(false);
    EXPECT_FALSE(copy.is_server_running());
}

TEST(OpcUaStore, TryUpdateNeverWaitsAndNeverInserts) {
    auto store = OpcUaStore::create();
    run_task(store.init_node("ns=2;s=Boiler.Efficiency", "Efficiency", "Double", 0.0));

    // An unknown key yields missing and adds no entry, unlike write, which inserts one.
    EXPECT_EQ(store.try_update_existing("ns=2;s=Boiler.Other", 1.0),
              OpcUaStore::TryUpdate::missing);
    EXPECT_EQ(store.nodes->map.count("ns=2;s=Boiler.Other"), 0u);

    {
        // This thread holds the write lock, so an update that waited for it would never return.
        // Getting busy back shows try_update_existing gives up at once and leaves the value at
        // 0.0.
        auto held = store.nodes->lock.try_write();
        ASSERT_TRUE(held);
        EXPECT_EQ(store.try_update_existing("ns=2;s=Boiler.Efficiency", 2.0),
                  OpcUaStore::TryUpdate::busy);
    }
    EXPECT_EQ(entry_of(store, "ns=2;s=Boiler.Efficiency").value, json(0.0));

    EXPECT_EQ(store.try_update_existing("ns=2;s=Boiler.Efficiency", 3.0),
              OpcUaStore::TryUpdate::updated);
    const NodeValue updated = entry_of(store, "ns=2;s=Boiler.Efficiency");
    EXPECT_EQ(updated.value, json(3.0));
    EXPECT_EQ(updated.name, "Efficiency");
}

TEST(NowMs, CountsWholeMillisecondsSince1970AndZeroBefore) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    struct Case {
        system_clock::duration offset;
        std::uint64_t expected;
    };
    // Offsets from the epoch are truncated to whole milliseconds, so 999,999 ns gives 0 and
    // 1,999,999 ns gives 1. Any time before the epoch gives 0 instead of a negative count.
    const Case cases[] = {
        {duration_cast<system_clock::duration>(nanoseconds(0)), 0},
        {duration_cast<system_clock::duration>(nanoseconds(999'999)), 0},
        {duration_cast<system_clock::duration>(nanoseconds(1'999'999)), 1},
        {duration_cast<system_clock::duration>(seconds(1'700'000'000) + milliseconds(123) +
                                               microseconds(999)),
         1'700'000'000'123},
        {duration_cast<system_clock::duration>(-milliseconds(1)), 0},
        {duration_cast<system_clock::duration>(-hours(24 * 365)), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zq_opcua::store::unix_ms_at(epoch + c.offset), c.expected);
    }
    const auto now = zq_opcua::store::now_ms();
    // A count in seconds would be about a thousand times smaller and fail this floor, so this
    // checks that now_ms counts milliseconds from the live clock.
    EXPECT_GT(now, 1'600'000'000'000u);
}

}  // namespace
