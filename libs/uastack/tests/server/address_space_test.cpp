/*
 * Exercises the server address space: the namespace table, building variables, references stored
 * on both ends, and reading and setting values with their status codes. It also covers the locking
 * layer, where LockedAddressSpace guards and PhaseFairSharedMutex decide who gets in and in which
 * order. Holder threads each take the mutex on one side, log their entry and wait to be released,
 * and in_turns normalises that log for comparison. The Namespace0 fixture loads the standard nodes
 * into a fresh AddressSpace before each of its tests.
 */
#include "uastack/server/address_space.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ns0.hpp"
#include "qv_test/wait.hpp"
#include "uastack/node_ids.hpp"
#include "uastack/status_codes.hpp"

namespace uastack::server {
namespace {

// Builds a variable with string id (1, name), browse name in namespace 0, a display name with no
// locale, type Double, value 0.0, and read and write access on both levels.
// VariableBuilderSetsAttributes pins each of these, including the combined access level reading 3.
Variable double_variable(const std::string& name) {
    return VariableBuilder(NodeId::string(1, name), QualifiedName(0, name),
                           LocalizedText::from_text(name))
        .data_type(NodeId::numeric(id::Double))
        .value(0.0)
        .access_level(access::CurrentRead | access::CurrentWrite)
        .user_access_level(access::CurrentRead | access::CurrentWrite)
        .build();
}

// The standard URI is present at index 0 before any add. add() returns the existing index for a
// URI already known, so four adds leave three URIs. index_of gives an empty result for an unknown
// URI.
TEST(NamespaceTable, StandardFirstAndExistingUrisKeepTheirIndex) {
    NamespaceTable table;
    EXPECT_EQ(table.index_of(kStandardNamespaceUri), 0);
    EXPECT_EQ(table.add("urn:app"), 1);
    EXPECT_EQ(table.add("urn:other"), 2);
    EXPECT_EQ(table.add("urn:app"), 1);
    EXPECT_EQ(table.add(kStandardNamespaceUri), 0);
    EXPECT_EQ(table.uris().size(), 3u);
    EXPECT_FALSE(table.index_of("urn:missing"));
}

TEST(AddressSpace, VariableBuilderSetsAttributes) {
    Variable v = double_variable("Level");
    EXPECT_EQ(v.node_class(), NodeClass::Variable);
    EXPECT_EQ(v.node_id(), NodeId::string(1, "Level"));
    EXPECT_EQ(v.browse_name(), QualifiedName(0, "Level"));
    EXPECT_EQ(v.display_name().text.str(), "Level");
    EXPECT_TRUE(v.display_name().locale.is_null());
    EXPECT_EQ(v.data_type(), NodeId::numeric(id::Double));
    EXPECT_EQ(v.access_level(), 3);
    EXPECT_EQ(v.user_access_level(), 3);
    ASSERT_TRUE(v.value().value);
    EXPECT_EQ(*v.value().value->get_if<double>(), 0.0);
    // build() fills a source timestamp even though none was given.
    EXPECT_TRUE(v.value().source_timestamp);
}

TEST(AddressSpace, ReferencesAreHeldInBothDirections) {
    AddressSpace space;
    space.insert(std::make_unique<Object>(NodeId::numeric(id::ObjectsFolder),
                                          QualifiedName(0, "Objects"),
                                          LocalizedText::from_text("Objects")));
    ASSERT_TRUE(space.insert_variable(double_variable("A")));
    EXPECT_TRUE(space.find(NodeId::string(1, "A"))->references().empty());

    const NodeId a = NodeId::string(1, "A");
    const NodeId organizes = NodeId::numeric(id::Organizes);
    EXPECT_TRUE(space.insert_reference(NodeId::numeric(id::ObjectsFolder), organizes, a));
    // A second identical reference is refused, and so is one whose source node is absent.
    EXPECT_FALSE(space.insert_reference(NodeId::numeric(id::ObjectsFolder), organizes, a));
    EXPECT_FALSE(space.insert_reference(NodeId::string(1, "missing"), organizes, a));

    const auto& inverse = space.find(a)->references();
    ASSERT_EQ(inverse.size(), 1u);
    // The target holds the matching inverse reference, pointing back at the source.
    EXPECT_FALSE(inverse[0].is_forward);
    EXPECT_EQ(inverse[0].target, NodeId::numeric(id::ObjectsFolder));

    // A reference to a node inserted later reaches it once it arrives.
    const NodeId b = NodeId::string(1, "B");
    // A reference to a target not yet inserted is accepted. When B arrives, it picks up the
    // inverse end.
    EXPECT_TRUE(space.insert_reference(NodeId::numeric(id::ObjectsFolder), organizes, b));
    space.insert_variable(double_variable("B"));
    ASSERT_EQ(space.find(b)->references().size(), 1u);

    EXPECT_TRUE(space.remove(a));
    EXPECT_EQ(space.find(a), nullptr);
    // Removing A also drops ObjectsFolder's forward reference to it, leaving only the one to B.
    EXPECT_EQ(space.find(NodeId::numeric(id::ObjectsFolder))->references().size(), 1u);
}

TEST(AddressSpace, SetAndReadValue) {
    AddressSpace space;
    space.insert_variable(double_variable("A"));
    space.insert(std::make_unique<Object>(NodeId::string(1, "Obj"), QualifiedName(0, "Obj"),
                                          LocalizedText::from_text("Obj")));

    EXPECT_EQ(space.set_variable_value(NodeId::string(1, "A"), Variant(2.5)), status::Good);
    DataValue read = space.read_value(NodeId::string(1, "A"));
    ASSERT_TRUE(read.value);
    EXPECT_EQ(*read.value->get_if<double>(), 2.5);

    EXPECT_EQ(space.set_variable_value(NodeId::string(1, "none"), Variant(1.0)),
              status::BadNodeIdUnknown);
    // Setting a value on a node that exists but is not a Variable fails with BadNodeClassInvalid,
    // not BadNodeIdUnknown.
    EXPECT_EQ(space.set_variable_value(NodeId::string(1, "Obj"), Variant(1.0)),
              status::BadNodeClassInvalid);
    EXPECT_EQ(space.read_value(NodeId::string(1, "none")).status, status::BadNodeIdUnknown);
    const Node* obj = space.find(NodeId::string(1, "Obj"));
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->as_variable(), nullptr);
}

TEST(LockedAddressSpace, TryFailsWhileTheOtherSideHoldsTheLock) {
    auto shared = std::make_shared<LockedAddressSpace>();
    {
        auto reader = shared->read();
        // Read guards share the lock, so a second try_read succeeds while a writer cannot get in.
        EXPECT_TRUE(shared->try_read());
        EXPECT_FALSE(shared->try_write());
    }
    {
        auto writer = shared->write();
        writer->insert_variable(double_variable("A"));
        std::atomic<bool> got_read{true};
        // got_read starts true, so a pass here means try_read on the other thread really failed
        // while the write guard was held.
        std::thread([&] { got_read = shared->try_read().has_value(); }).join();
        EXPECT_FALSE(got_read);
    }
    auto writer = shared->try_write();
    ASSERT_TRUE(writer);
    // The insert made under the earlier write guard is still visible once the guard has been
    // dropped.
    EXPECT_NE((*writer)->find(NodeId::string(1, "A")), nullptr);
}

// Two readers that take turns so that one always holds the lock keep no writer out: it gets in
// at the next turn. And a long reader that steps aside between items lets a waiting writer in
// while it goes on. The bounds detect a writer locked out, not speed.
TEST(LockedAddressSpace, WritersAreNotKeptOutByReaders) {
    auto shared = std::make_shared<LockedAddressSpace>();
    constexpr auto kStall = std::chrono::seconds(3);
    {
        std::atomic<bool> done{false};
        // The readers stop by give_up even if the writer never gets in, so a failure ends the test
        // instead of hanging it.
        const auto give_up = std::chrono::steady_clock::now() + 2 * kStall;
        auto take_turns = [&] {
            while (!done.load() && std::chrono::steady_clock::now() < give_up) {
                auto reader = shared->read();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        std::thread first(take_turns);
        std::thread second(take_turns);
        // The readers get time to start alternating before the writer asks, so the lock is already
        // passing between them.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto asked = std::chrono::steady_clock::now();
        {
            auto writer = shared->write();
            writer->insert_variable(double_variable("A"));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - asked, kStall);
        done = true;
        first.join();
        second.join();
    }
    {
        std::atomic<bool> written{false};
        // The guard is kept in an optional so it can be dropped before join. Otherwise a writer
        // still blocked would never finish and join would hang.
        std::optional<LockedAddressSpace::ReadGuard> reader = shared->read();
        std::thread writer([&] {
            auto w = shared->write();
            w->insert_variable(double_variable("B"));
            written = true;
        });
        auto started = std::chrono::steady_clock::now();
        while (!written.load() && std::chrono::steady_clock::now() - started < kStall) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // one item's work
            // Each pass stands for one item of a long read. let_writer_in lets the queued writer
            // through and then resumes the read.
            reader->let_writer_in();
        }
        EXPECT_TRUE(written.load()) << "the writer waited for the whole read";
        // The resumed read sees B, so the writer ran in the middle of the read and not after it.
        EXPECT_NE((*reader)->find(NodeId::string(1, "B")), nullptr);
        reader.reset();
        writer.join();
    }
}

// One thread holding a PhaseFairSharedMutex its way: it notes when it got in, and lets go when
// told to.
class Holder {
  public:
    // The side picks lock_shared or lock on entry and the matching unlock on release.
    enum class Side { Read, Write };
    Holder(PhaseFairSharedMutex& mutex, Side side, std::string name, std::vector<std::string>& log,
           std::mutex& log_mutex)
        : thread_([&mutex, side, name, &log, &log_mutex, this] {
              side == Side::Read ? mutex.lock_shared() : mutex.lock();
              {
                  std::lock_guard lock(log_mutex);
                  log.push_back(name);
              }
              entered_.set_value();
              release_.get_future().wait();
              side == Side::Read ? mutex.unlock_shared() : mutex.unlock();
          }),
          entered_future_(entered_.get_future()) {}
    // Releasing any holder still inside lets its thread unlock and end, so join cannot block
    // forever.
    ~Holder() {
        if (!released_) {
            release();
        }
        thread_.join();
    }
    void wait_entered() { qv_test::wait_ready(entered_future_, "a holder entering the lock"); }
    bool entered() const {
        // A zero wait polls entry without blocking.
        return entered_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    void release() {
        released_ = true;
        release_.set_value();
    }

  private:
    std::promise<void> entered_;
    std::promise<void> release_;
    bool released_ = false;
    std::thread thread_;
    std::future<void> entered_future_;
};

// Readers let in together may log in either order: each run of them is sorted.
std::vector<std::string> in_turns(std::vector<std::string> log) {
    // Each run of reader names between writers is sorted, and each writer ends a run. For example,
    // w0 r4 r2 w1 becomes w0 r2 r4 w1. The sort compares strings, which matches arrival order only
    // while indexes have a single digit.
    for (auto run = log.begin(); run != log.end();) {
        auto end = std::find_if(run, log.end(), [](const std::string& n) { return n[0] != 'r'; });
        std::sort(run, end);
        run = end == log.end() ? end : end + 1;
    }
    return log;
}

// Readers and writers take turns, whatever stream of one side comes: a waiting writer keeps
// newer readers out until it had its turn, and the readers that waited for a writer go before
// the writers queued after it. Each case is a sequence of arrivals (each waits until it is
// inside or queued) and releases; the log is the order in which they got in.
TEST(PhaseFairSharedMutex, ReadersAndWritersTakeTurns) {
    struct Step {
        char action;  // 'r' or 'w': one arrives; 'x': the oldest holder inside lets go
        // These counts are what the mutex must report once the step has settled.
        std::size_t readers_waiting;
        std::size_t writers_waiting;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> order;
    };
    // In the first case, r0 and r1 are inside when w2 queues, so r3 must wait behind w2 until w2
    // has had its turn. In the second case, releasing w0 lets both waiting readers r2 and r4 in
    // ahead of w1, even though r4 arrived after w1 queued.
    const std::vector<Case> cases = {
        {"a writer waiting keeps newer readers out",
         {{'r', 0, 0},
          {'r', 0, 0},
          {'w', 0, 1},
          {'r', 1, 1},
          {'x', 1, 1},
          {'x', 1, 0},
          {'x', 0, 0}},
         {"r0", "r1", "w2", "r3"}},
        {"readers that waited go before the writers queued after",
         {{'w', 0, 0},
          {'w', 0, 1},
          {'r', 1, 1},
          {'w', 1, 2},
          {'r', 2, 2},
          {'x', 0, 2},
          {'x', 0, 2},
          {'x', 0, 1},
          {'x', 0, 0}},
         {"w0", "r2", "r4", "w1", "w3"}},
        {"writers go in order of arrival",
         {{'w', 0, 0}, {'w', 0, 1}, {'w', 0, 2}, {'x', 0, 1}, {'x', 0, 0}},
         {"w0", "w1", "w2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PhaseFairSharedMutex mutex;
        std::mutex log_mutex;
        std::vector<std::string> log;
        std::vector<std::unique_ptr<Holder>> holders;
        std::vector<Holder*> inside;  // in the order they got in, as the log shows
        // Names are the side letter plus the holder index, so the index after the first character
        // maps a log entry back to its Holder.
        auto sync_inside = [&] {
            std::lock_guard lock(log_mutex);
            inside.clear();
            for (const auto& name : log) {
                inside.push_back(holders[std::stoul(name.substr(1))].get());
            }
        };
        std::size_t released = 0;
        for (const auto& step : c.steps) {
            if (step.action == 'x') {
                sync_inside();
                ASSERT_LT(released, inside.size()) << "nobody inside to let go";
                // released counts releases in entry order, so each 'x' step releases the oldest
                // holder not yet released.
                inside[released++]->release();
            } else {
                const auto side = step.action == 'r' ? Holder::Side::Read : Holder::Side::Write;
                holders.push_back(std::make_unique<Holder>(
                    mutex, side, step.action + std::to_string(holders.size()), log, log_mutex));
            }
            // Settled: everybody expected to wait waits, everybody else is inside.
            EXPECT_TRUE(qv_test::eventually(
                [&] {
                    std::lock_guard lock(log_mutex);
                    // Every holder is either in the log, having got in at some point, or counted
                    // as waiting. Nobody can be unaccounted for once the step settles.
                    return mutex.readers_waiting() == step.readers_waiting &&
                           mutex.writers_waiting() == step.writers_waiting &&
                           log.size() + step.readers_waiting + step.writers_waiting ==
                               holders.size();
                },
                std::chrono::seconds(30)));
        }
        for (auto& holder : holders) {
            // By the last step everyone has got in. Waiting on each holder makes sure the log is
            // complete before it is compared.
            holder->wait_entered();
        }
        std::lock_guard lock(log_mutex);
        EXPECT_EQ(in_turns(log), in_turns(c.order));
    }
}

// A try never passes a waiting writer, for either side.
TEST(PhaseFairSharedMutex, TryFailsWhileAWriterWaits) {
    PhaseFairSharedMutex mutex;
    mutex.lock_shared();
    std::thread writer([&] {
        mutex.lock();
        mutex.unlock();
    });
    EXPECT_TRUE(qv_test::eventually([&] { return mutex.writers_waiting() == 1; },
                                    std::chrono::seconds(30)));
    // Only a reader holds the mutex, yet a queued writer still makes a shared try fail.
    EXPECT_FALSE(mutex.try_lock_shared()) << "a new reader passed a waiting writer";
    EXPECT_FALSE(mutex.try_lock());
    mutex.unlock_shared();
    writer.join();
    // Once the writer has come and gone, both tries succeed again.
    EXPECT_TRUE(mutex.try_lock_shared());
    mutex.unlock_shared();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

class Namespace0 : public ::testing::Test {
  protected:
    void SetUp() override {
        // These values come back out of the loaded nodes. ServerObjectValues expects the URI as
        // the first ServerArray entry and the name as the build info product name.
        ServerDescription server;
        server.application_uri = "urn:test";
        server.application_name = "Test";
        server.start_time = DateTime::now();
        load_namespace0(space, server);
    }
    AddressSpace space;
};

TEST_F(Namespace0, HoldsTheStandardFoldersAndTypes) {
    for (std::uint32_t node : {id::RootFolder, id::ObjectsFolder, id::TypesFolder, id::ViewsFolder,
                               id::Server, id::Server_ServerStatus, id::FolderType, id::ServerType,
                               id::BaseObjectType, id::BaseDataVariableType, id::PropertyType,
                               id::Double, id::Number, id::BaseDataType, id::HasComponent}) {
        EXPECT_NE(space.find(NodeId::numeric(node)), nullptr) << node;
    }
    EXPECT_EQ(space.find(NodeId::numeric(id::ObjectsFolder))->browse_name(),
              QualifiedName(0, "Objects"));
}

TEST_F(Namespace0, ReferenceTypeHierarchy) {
    auto sub = [&](std::uint32_t type, std::uint32_t base) {
        return space.is_subtype_of(NodeId::numeric(type), NodeId::numeric(base));
    };
    EXPECT_TRUE(sub(id::Organizes, id::HierarchicalReferences));
    EXPECT_TRUE(sub(id::HasComponent, id::HierarchicalReferences));
    EXPECT_TRUE(sub(id::HasProperty, id::Aggregates));
    EXPECT_TRUE(sub(id::HasOrderedComponent, id::HasComponent));
    EXPECT_TRUE(sub(id::HasTypeDefinition, id::NonHierarchicalReferences));
    EXPECT_FALSE(sub(id::HasTypeDefinition, id::HierarchicalReferences));
    // is_subtype_of also walks data type hierarchies, not just reference types.
    EXPECT_TRUE(sub(id::Double, id::Number));
    EXPECT_TRUE(sub(id::UtcTime, id::DateTime));
    EXPECT_FALSE(sub(id::String, id::Number));
    const auto* has_child =
        dynamic_cast<const ReferenceType*>(space.find(NodeId::numeric(id::HierarchicalReferences)));
    ASSERT_NE(has_child, nullptr);
    EXPECT_TRUE(has_child->is_abstract());
    ASSERT_TRUE(has_child->inverse_name());
    EXPECT_EQ(has_child->inverse_name()->text.str(), "InverseHierarchicalReferences");
}

TEST_F(Namespace0, ServerObjectValues) {
    auto value = [&](std::uint32_t node) { return space.read_value(NodeId::numeric(node)); };
    auto servers = value(id::Server_ServerArray);
    ASSERT_TRUE(servers.value);
    ASSERT_NE(servers.value->get_if<std::vector<UaString>>(), nullptr);
    EXPECT_EQ(servers.value->get_if<std::vector<UaString>>()->at(0).str(), "urn:test");
    // get_if needs the exact stored type, so these reads also pin Int32 for State and uint8_t for
    // ServiceLevel.
    EXPECT_EQ(*value(id::Server_ServerStatus_State).value->get_if<std::int32_t>(), 0);
    EXPECT_EQ(*value(id::Server_ServiceLevel).value->get_if<std::uint8_t>(), 255);
    auto build = value(id::Server_ServerStatus_BuildInfo_ProductName);
    EXPECT_EQ(build.value->get_if<UaString>()->str(), "Test");
}

}  // namespace
}  // namespace uastack::server
