/*
 * Checks how a simulator register definition and a device profile are read from JSON. Each accepts
 * either an object keyed by field name or an array holding the fields in declaration order.
 * Unknown object keys are ignored, and errors use fixed texts that name the JSON kind found and
 * the kind expected. Errors on keys that are present win over missing keys, and missing fields are
 * named in field order. Arrays must have exactly the field count. A profile's registers go through
 * the same list reader, which stops at the first bad element.
 */
#include <gtest/gtest.h>

#include <string>

#include "zq_opcua/simulator_profile.hpp"

namespace {

using nlohmann::json;
using zq_opcua::simulator::SimDeviceProfile;
using zq_opcua::simulator::SimRegisterDef;

// Object form with every field set; the numeric min and max read as set optionals.
json temperature_object() {
    return json::parse(R"({"nodeId": "ns=2;s=Reactor.Temperature", "name": "Temperature",
        "dataType": "Double", "base": 185.4, "variance": 1.2, "noise": 0.3, "period": 25000,
        "min": 175, "max": 195, "isBool": false, "unit": "°C"})");
}

// Array form in field order: nodeId, name, dataType, base, variance, noise, period, min, max,
// isBool. The integer 1 in the base position is accepted as a float, and the nulls leave min and
// max unset.
json running_array() {
    return json::parse(
        R"(["ns=2;s=Reactor.Status.Running", "Running", "Boolean", 1, 0, 0, 0, null, null, true])");
}

// Returns the error text of a read that is expected to fail. If the read succeeds instead, it
// records a test failure and returns an empty string, which then fails the comparison too.
std::string register_error(const json& value) {
    auto read = SimRegisterDef::from_json(value);
    EXPECT_FALSE(read.ok()) << value.dump();
    return read.ok() ? std::string() : read.error();
}

std::string profile_error(const json& value) {
    auto read = SimDeviceProfile::from_json(value);
    EXPECT_FALSE(read.ok()) << value.dump();
    return read.ok() ? std::string() : read.error();
}

TEST(SimRegisterDef, ReadsTheObjectForm) {
    auto read = SimRegisterDef::from_json(temperature_object());
    ASSERT_TRUE(read.ok()) << read.error();
    const SimRegisterDef expected{"ns=2;s=Reactor.Temperature",
                                  "Temperature",
                                  "Double",
                                  185.4,
                                  1.2,
                                  0.3,
                                  25000.0,
                                  175.0,
                                  195.0,
                                  false};
    EXPECT_EQ(*read, expected);
}

TEST(SimRegisterDef, ReadsTheArrayFormWithNullLimits) {
    auto read = SimRegisterDef::from_json(running_array());
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->base, 1.0);
    EXPECT_FALSE(read->min.has_value());
    EXPECT_FALSE(read->max.has_value());
    EXPECT_TRUE(read->is_bool);
}

TEST(SimRegisterDef, LimitsMayBeLeftOutOrNullInTheObjectForm) {
    json value = temperature_object();
    value.erase("max");
    value["min"] = nullptr;
    auto read = SimRegisterDef::from_json(value);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_FALSE(read->min.has_value());
    EXPECT_FALSE(read->max.has_value());
}

TEST(SimRegisterDef, IgnoresUnknownKeysWhateverTheirValue) {
    json value = temperature_object();
    // Key matching is exact and case sensitive, so "Period" and "is_bool" are unknown keys and
    // their values are never checked.
    value["Period"] = "not a number";
    value["is_bool"] = json::array();
    value["extra"] = nullptr;
    auto read = SimRegisterDef::from_json(value);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->period, 25000.0);
}

TEST(SimRegisterDef, RefusesBadFieldsWithTheSharedTexts) {
    struct Case {
        const char* key;
        json value;
        const char* error;
    };
    // Integers are not booleans and strings are not numbers. Null fails for required fields. An
    // optional limit that is present must still be a number.
    const Case cases[] = {
        {"isBool", 1, "invalid type: integer `1`, expected a boolean"},
        {"isBool", "true", "invalid type: string \"true\", expected a boolean"},
        {"base", "145", "invalid type: string \"145\", expected a 64-bit float"},
        {"period", nullptr, "invalid type: null, expected a 64-bit float"},
        {"min", true, "invalid type: boolean `true`, expected a 64-bit float"},
        {"max", json::array(), "invalid type: sequence, expected a 64-bit float"},
        {"nodeId", 5, "invalid type: integer `5`, expected a string"},
        {"dataType", nullptr, "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        json value = temperature_object();
        value[c.key] = c.value;
        EXPECT_EQ(register_error(value), c.error) << c.key;
    }
}

TEST(SimRegisterDef, NamesTheFirstMissingFieldInFieldOrder) {
    json value = temperature_object();
    // noise comes before isBool in field order, so it is named first; once nodeId, the first
    // field, is gone too, it is named instead.
    value.erase("isBool");
    value.erase("noise");
    EXPECT_EQ(register_error(value), "missing field `noise`");
    value.erase("nodeId");
    EXPECT_EQ(register_error(value), "missing field `nodeId`");
}

TEST(SimRegisterDef, PresentKeyErrorsComeBeforeMissingKeys) {
    json value = temperature_object();
    value.erase("nodeId");
    // The bad isBool is reported even though nodeId is missing.
    value["isBool"] = 0;
    EXPECT_EQ(register_error(value), "invalid type: integer `0`, expected a boolean");
}

TEST(SimRegisterDef, ArrayLengthIsChecked) {
    json nine = running_array();
    nine.erase(9);
    // Too few elements names the full count of ten. Too many is only noticed after the ten are
    // read, so a bad tenth element is reported first.
    EXPECT_EQ(register_error(nine),
              "invalid length 9, expected struct SimRegisterDef with 10 elements");
    EXPECT_EQ(register_error(json::array()),
              "invalid length 0, expected struct SimRegisterDef with 10 elements");
    json eleven = running_array();
    eleven.push_back("extra");
    EXPECT_EQ(register_error(eleven), "invalid length 11, expected fewer elements in array");
    // Elements are read before the surplus is noticed.
    eleven[9] = 1;
    EXPECT_EQ(register_error(eleven), "invalid type: integer `1`, expected a boolean");
}

TEST(SimRegisterDef, OtherJsonKindsAreOfTheWrongType) {
    // A bare JSON string or null is neither form.
    EXPECT_EQ(register_error("x"), "invalid type: string \"x\", expected struct SimRegisterDef");
    EXPECT_EQ(register_error(nullptr), "invalid type: null, expected struct SimRegisterDef");
}

TEST(SimRegisterDef, ListTakesMixedFormsAndStopsAtTheFirstBadElement) {
    auto list =
        SimRegisterDef::list_from_json(json::array({temperature_object(), running_array()}));
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].name, "Running");

    auto bad = SimRegisterDef::list_from_json(json::array({temperature_object(), 7}));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "invalid type: integer `7`, expected struct SimRegisterDef");

    // The list reader needs an array; an object is reported as "map".
    auto not_a_list = SimRegisterDef::list_from_json(json::object());
    ASSERT_FALSE(not_a_list.ok());
    EXPECT_EQ(not_a_list.error(), "invalid type: map, expected a sequence");
}

TEST(SimRegisterDef, FieldIndexIsAnExactLookup) {
    using F = SimRegisterDef::Field;
    // field_index maps only the exact camelCase keys to the Field enum; any difference in case or
    // length gives nullopt.
    EXPECT_EQ(SimRegisterDef::field_index("nodeId"), F::node_id);
    EXPECT_EQ(SimRegisterDef::field_index("isBool"), F::is_bool);
    EXPECT_EQ(SimRegisterDef::field_index("max"), F::max);
    EXPECT_FALSE(SimRegisterDef::field_index("nodeid").has_value());
    EXPECT_FALSE(SimRegisterDef::field_index("maxx").has_value());
    EXPECT_FALSE(SimRegisterDef::field_index("").has_value());
}

TEST(SimDeviceProfile, ReadsObjectAndArrayForms) {
    // The extra "icon" key is ignored. The four-element array form reads the same profile as the
    // object form, and an empty register list is accepted.
    json object = {{"id", "reactor"},
                   {"name", "Chemical Reactor"},
                   {"description", "CSTR"},
                   {"registers", json::array({temperature_object(), running_array()})},
                   {"icon", 3}};
    auto from_object = SimDeviceProfile::from_json(object);
    ASSERT_TRUE(from_object.ok()) << from_object.error();
    EXPECT_EQ(from_object->id, "reactor");
    EXPECT_EQ(from_object->registers.size(), 2u);

    auto from_array = SimDeviceProfile::from_json(
        json::array({"reactor", "Chemical Reactor", "CSTR", object["registers"]}));
    ASSERT_TRUE(from_array.ok()) << from_array.error();
    EXPECT_EQ(*from_array, *from_object);

    auto empty = SimDeviceProfile::from_json(
        json{{"id", "x"}, {"name", "y"}, {"description", "z"}, {"registers", json::array()}});
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_TRUE(empty->registers.empty());
}

TEST(SimDeviceProfile, RefusesBadProfiles) {
    const json good = {
        {"id", "x"}, {"name", "y"}, {"description", "z"}, {"registers", json::array()}};
    json without_description = good;
    without_description.erase("description");
    json registers_object = good;
    registers_object["registers"] = json::object();
    json bad_register = good;
    bad_register["registers"] = json::array({json::array({"a"})});

    // Register errors reach the profile unchanged. The array form needs exactly four elements, and
    // its first element must be a string.
    EXPECT_EQ(profile_error(without_description), "missing field `description`");
    EXPECT_EQ(profile_error(registers_object), "invalid type: map, expected a sequence");
    EXPECT_EQ(profile_error(bad_register),
              "invalid length 1, expected struct SimRegisterDef with 10 elements");
    EXPECT_EQ(profile_error("reactor"),
              "invalid type: string \"reactor\", expected struct SimDeviceProfile");
    EXPECT_EQ(profile_error(json::array({"a", "b", "c"})),
              "invalid length 3, expected struct SimDeviceProfile with 4 elements");
    EXPECT_EQ(profile_error(json::array({"a", "b", "c", json::array(), 5})),
              "invalid length 5, expected fewer elements in array");
    EXPECT_EQ(profile_error(json::array({1, "b", "c", json::array()})),
              "invalid type: integer `1`, expected a string");
}

}  // namespace
