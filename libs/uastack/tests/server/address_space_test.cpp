#include "uastack/server/address_space.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "ns0.hpp"
#include "uastack/node_ids.hpp"
#include "uastack/status_codes.hpp"

namespace uastack::server {
namespace {

Variable double_variable(const std::string& name) {
    return VariableBuilder(NodeId::string(1, name), QualifiedName(0, name),
                           LocalizedText::from_text(name))
        .data_type(NodeId::numeric(id::Double))
        .value(0.0)
        .access_level(access::CurrentRead | access::CurrentWrite)
        .user_access_level(access::CurrentRead | access::CurrentWrite)
        .build();
}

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
    EXPECT_FALSE(space.insert_reference(NodeId::numeric(id::ObjectsFolder), organizes, a));
    EXPECT_FALSE(space.insert_reference(NodeId::string(1, "missing"), organizes, a));

    const auto& inverse = space.find(a)->references();
    ASSERT_EQ(inverse.size(), 1u);
    EXPECT_FALSE(inverse[0].is_forward);
    EXPECT_EQ(inverse[0].target, NodeId::numeric(id::ObjectsFolder));

    // A reference to a node inserted later reaches it once it arrives.
    const NodeId b = NodeId::string(1, "B");
    EXPECT_TRUE(space.insert_reference(NodeId::numeric(id::ObjectsFolder), organizes, b));
    space.insert_variable(double_variable("B"));
    ASSERT_EQ(space.find(b)->references().size(), 1u);

    EXPECT_TRUE(space.remove(a));
    EXPECT_EQ(space.find(a), nullptr);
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
        EXPECT_TRUE(shared->try_read());
        EXPECT_FALSE(shared->try_write());
    }
    {
        auto writer = shared->write();
        writer->insert_variable(double_variable("A"));
        std::atomic<bool> got_read{true};
        std::thread([&] { got_read = shared->try_read().has_value(); }).join();
        EXPECT_FALSE(got_read);
    }
    auto writer = shared->try_write();
    ASSERT_TRUE(writer);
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
        const auto give_up = std::chrono::steady_clock::now() + 2 * kStall;
        auto take_turns = [&] {
            while (!done.load() && std::chrono::steady_clock::now() < give_up) {
                auto reader = shared->read();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        std::thread first(take_turns);
        std::thread second(take_turns);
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
        std::optional<LockedAddressSpace::ReadGuard> reader = shared->read();
        std::thread writer([&] {
            auto w = shared->write();
            w->insert_variable(double_variable("B"));
            written = true;
        });
        auto started = std::chrono::steady_clock::now();
        while (!written.load() && std::chrono::steady_clock::now() - started < kStall) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // one item's work
            reader->let_writer_in();
        }
        EXPECT_TRUE(written.load()) << "the writer waited for the whole read";
        EXPECT_NE((*reader)->find(NodeId::string(1, "B")), nullptr);
        reader.reset();
        writer.join();
    }
}

class Namespace0 : public ::testing::Test {
  protected:
    void SetUp() override {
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
    EXPECT_EQ(*value(id::Server_ServerStatus_State).value->get_if<std::int32_t>(), 0);
    EXPECT_EQ(*value(id::Server_ServiceLevel).value->get_if<std::uint8_t>(), 255);
    auto build = value(id::Server_ServerStatus_BuildInfo_ProductName);
    EXPECT_EQ(build.value->get_if<UaString>()->str(), "Test");
}

}  // namespace
}  // namespace uastack::server
