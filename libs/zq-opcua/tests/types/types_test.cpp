/*
 * Checks how OpcUaConfig, OpcUaNode and OpcUaValue are read from JSON and written back. Each
 * record's from_json accepts either an object keyed by field name or an array holding the fields
 * in declaration order, and it reports a failure as json_read-style text. list_from_json applies
 * the record reader across a sequence, and to_json writes compact objects in field order. The two
 * helpers let each table of inputs run against a fixed expectation of success or of an exact
 * failure text.
 */
#include "zq_opcua/types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zq_opcua::types;

struct FailCase {
    std::string input;
    std::string error;
};

// ASSERT_FALSE returns from this helper at the first input that reads successfully, so the
// remaining cases are skipped and error() is only called on failures.
template <class Record>
void expect_failures(const std::vector<FailCase>& cases) {
    for (const auto& c : cases) {
        auto result = Record::from_json(Json::parse(c.input));
        ASSERT_FALSE(result.ok()) << c.input;
        EXPECT_EQ(result.error(), c.error) << c.input;
    }
}

// On failure it records the error and returns a default Record, so the calling test keeps going
// and also reports field mismatches. The ternaries keep error() and value() from being called on
// the wrong kind of result.
template <class Record>
Record read_ok(const std::string& input) {
    auto result = Record::from_json(Json::parse(input));
    EXPECT_TRUE(result.ok()) << input << ": " << (result.ok() ? "" : result.error());
    return result.ok() ? std::move(result).value() : Record{};
}

// ---- OpcUaConfig ----

TEST(OpcUaConfig, OnlyTheUrlIsRequiredAndTheRestTakeDefaults) {
    // An object with only endpoint_url and a one-element array read alike. The missing fields fall
    // back to an empty policy and mode, no username or password, and a 1000 ms poll interval.
    for (const char* input :
         {R"({"endpoint_url":"opc.tcp://h:4840"})", R"(["opc.tcp://h:4840"])"}) {
        const auto config = read_ok<OpcUaConfig>(input);
        EXPECT_EQ(config.endpoint_url, "opc.tcp://h:4840");
        EXPECT_EQ(config.security_policy, "");
        EXPECT_EQ(config.security_mode, "");
        EXPECT_FALSE(config.username.has_value());
        EXPECT_FALSE(config.password.has_value());
        EXPECT_EQ(config.poll_interval_ms, 1000u);
    }
}

TEST(OpcUaConfig, ReadsEveryFieldFromObjectAndArrayAlike) {
    // The constructor order matches the array order: url, policy, mode, username, password,
    // interval. An empty username stays present, unlike null, and unknown keys such as extra are
    // ignored.
    const OpcUaConfig expected{"opc.tcp://h:1", "None", "None", "", "secret", 250};
    EXPECT_EQ(
        read_ok<OpcUaConfig>(
            R"({"endpoint_url":"opc.tcp://h:1","security_policy":"None","security_mode":"None",
                      "username":"","password":"secret","poll_interval_ms":250,"extra":[1]})"),
        expected);
    EXPECT_EQ(read_ok<OpcUaConfig>(R"(["opc.tcp://h:1","None","None","","secret",250])"), expected);
    // Null user name and password are absent; an array may stop before the last fields.
    const auto partial = read_ok<OpcUaConfig>(R"(["u","p","m",null,null])");
    EXPECT_FALSE(partial.username.has_value());
    EXPECT_FALSE(partial.password.has_value());
    EXPECT_EQ(partial.poll_interval_ms, 1000u);
    EXPECT_EQ(read_ok<OpcUaConfig>(R"({"endpoint_url":"u","username":null})").username,
              std::nullopt);
}

TEST(OpcUaConfig, Failures) {
    // For the object {"username":1,"endpoint_url":2}, the endpoint_url value is reported even
    // though it appears second in the text. An empty array reports the full six-element length,
    // although one element would do. A seventh element is reported only when the first six read,
    // since ["u","","","","",-1,7] fails on -1 instead. A scalar fails as the wrong type for the
    // whole struct.
    expect_failures<OpcUaConfig>({
        {R"({})", "missing field `endpoint_url`"},
        {R"({"security_policy":"None"})", "missing field `endpoint_url`"},
        {R"({"endpoint_url":null})", "invalid type: null, expected a string"},
        {R"({"endpoint_url":"u","security_policy":null})", "invalid type: null, expected a string"},
        {R"({"endpoint_url":"u","username":5})", "invalid type: integer `5`, expected a string"},
        {R"({"endpoint_url":"u","poll_interval_ms":-1})",
         "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
        {R"({"endpoint_url":"u","poll_interval_ms":1.5})",
         "invalid type: floating point `1.5`, expected an unsigned 64-bit integer"},
        {R"({"endpoint_url":"u","poll_interval_ms":"1000"})",
         "invalid type: string \"1000\", expected an unsigned 64-bit integer"},
        // Members are read in key order, so the first bad one by key decides.
        {R"({"username":1,"endpoint_url":2})", "invalid type: integer `2`, expected a string"},
        {R"({"poll_interval_ms":-1,"password":false})",
         "invalid type: boolean `false`, expected a string"},
        // Value failures come before the missing-field check.
        {R"({"poll_interval_ms":-1})",
         "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
        {R"([])", "invalid length 0, expected struct OpcUaConfig with 6 elements"},
        {R"(["u","","","","",1,7])", "invalid length 7, expected fewer elements in array"},
        {R"(["u",null])", "invalid type: null, expected a string"},
        {R"(["u","","","","",-1,7])",
         "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
        {R"("opc.tcp://h:4840")",
         "invalid type: string \"opc.tcp://h:4840\", expected struct OpcUaConfig"},
        {R"(null)", "invalid type: null, expected struct OpcUaConfig"},
    });
}

// ---- OpcUaNode ----

TEST(OpcUaNode, ReadsObjectsArraysAndTheBrowseNameAlias) {
    const OpcUaNode expected{"ns=2;s=Reactor.Level", "Level", "Double"};
    // The extra key x is ignored.
    EXPECT_EQ(
        read_ok<OpcUaNode>(
            R"({"node_id":"ns=2;s=Reactor.Level","name":"Level","data_type":"Double","x":1})"),
        expected);
    // browse_name is accepted as another key for name.
    EXPECT_EQ(
        read_ok<OpcUaNode>(
            R"({"node_id":"ns=2;s=Reactor.Level","browse_name":"Level","data_type":"Double"})"),
        expected);
    EXPECT_EQ(read_ok<OpcUaNode>(R"(["ns=2;s=Reactor.Level","Level","Double"])"), expected);
}

TEST(OpcUaNode, Failures) {
    // Keys are matched exactly, so camelCase spellings count as unknown and node_id is reported
    // missing. Giving both name and browse_name fails as a duplicate of name. Arrays must hold
    // exactly three elements.
    expect_failures<OpcUaNode>({
        {R"({"nodeId":"a","name":"b","dataType":"c"})", "missing field `node_id`"},
        {R"({"node_id":"a","data_type":"c"})", "missing field `name`"},
        {R"({"node_id":"a","name":"b"})", "missing field `data_type`"},
        {R"({"node_id":"a","browse_name":"b","name":"b","data_type":"c"})",
         "duplicate field `name`"},
        {R"({"node_id":1,"name":"b","data_type":"c"})",
         "invalid type: integer `1`, expected a string"},
        {R"(["a","b"])", "invalid length 2, expected struct OpcUaNode with 3 elements"},
        {R"([])", "invalid length 0, expected struct OpcUaNode with 3 elements"},
        {R"(["a","b","c","d"])", "invalid length 4, expected fewer elements in array"},
        {R"(["a",null,"c"])", "invalid type: null, expected a string"},
        {R"("ns=2;s=Reactor.Level")",
         "invalid type: string \"ns=2;s=Reactor.Level\", expected struct OpcUaNode"},
        {R"(7)", "invalid type: integer `7`, expected struct OpcUaNode"},
    });
}

TEST(OpcUaNode, ListReader) {
    // Each element may be an object or an array on its own.
    auto list = OpcUaNode::list_from_json(
        Json::parse(R"([{"node_id":"a","name":"b","data_type":"c"},["d","e","f"]])"));
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(*list, (std::vector<OpcUaNode>{{"a", "b", "c"}, {"d", "e", "f"}}));
    EXPECT_TRUE(OpcUaNode::list_from_json(Json::array())->empty());

    // A non-sequence fails before any element is read. Otherwise the error comes from the first
    // element that fails: in the third case "x" fails first, and in the last case ["a"] fails
    // before "x" is reached.
    const std::vector<FailCase> failures = {
        {R"({"node_id":"a"})", "invalid type: map, expected a sequence"},
        {R"(null)", "invalid type: null, expected a sequence"},
        {R"([["a","b","c"],"x",["a"]])", "invalid type: string \"x\", expected struct OpcUaNode"},
        {R"([["a"],"x"])", "invalid length 1, expected struct OpcUaNode with 3 elements"},
    };
    for (const auto& c : failures) {
        auto result = OpcUaNode::list_from_json(Json::parse(c.input));
        ASSERT_FALSE(result.ok()) << c.input;
        EXPECT_EQ(result.error(), c.error) << c.input;
    }
}

TEST(OpcUaNode, WritesCompactObjectInFieldOrderAndReadsBack) {
    // The id holds quotes and the name holds multi-byte UTF-8. The dump escapes the quotes but
    // writes the UTF-8 bytes unchanged, and reading the text back gives an equal node.
    const OpcUaNode node{"ns=2;s=Boiler.\"Steam\"", "Steam \xE2\x80\x94 flow", "Double"};
    const std::string text = node.to_json().dump();
    EXPECT_EQ(text, R"({"node_id":"ns=2;s=Boiler.\"Steam\"","name":"Steam )"
                    "\xE2\x80\x94"
                    R"( flow","data_type":"Double"})");
    EXPECT_EQ(read_ok<OpcUaNode>(text), node);
    // A vector becomes a JSON array of the per-record objects, and an empty vector becomes [].
    EXPECT_EQ(to_json(std::vector<OpcUaNode>{{"a", "b", "c"}, {"d", "e", "f"}}).dump(),
              R"([{"node_id":"a","name":"b","data_type":"c"},)"
              R"({"node_id":"d","name":"e","data_type":"f"}])");
    EXPECT_EQ(to_json(std::vector<OpcUaNode>{}).dump(), "[]");
}

// ---- OpcUaValue ----

TEST(OpcUaValue, ReadsAnyValueIncludingNull) {
    // value takes any JSON, null included, without treating null as missing; the array form
    // carries nested values as well.
    const auto value =
        read_ok<OpcUaValue>(R"({"node_id":"a","name":"b","value":null,"timestamp":5})");
    EXPECT_TRUE(value.value.is_null());
    EXPECT_EQ(value.timestamp, 5u);
    EXPECT_EQ(read_ok<OpcUaValue>(R"(["a","b",{"k":[1,2.5]},7])").value,
              Json::parse(R"({"k":[1,2.5]})"));
}

TEST(OpcUaValue, Failures) {
    // As with the other records, an array must have exactly four elements. A timestamp must be a
    // non-negative integer: -5 fails as a value and 1.0 as a type.
    expect_failures<OpcUaValue>({
        {R"({"node_id":"a","name":"b","timestamp":1})", "missing field `value`"},
        {R"({"node_id":"a","value":1})", "missing field `name`"},
        {R"({"node_id":"a","name":"b","value":1})", "missing field `timestamp`"},
        {R"({"node_id":"a","name":"b","value":1,"timestamp":-5})",
         "invalid value: integer `-5`, expected an unsigned 64-bit integer"},
        {R"({"node_id":"a","name":"b","value":1,"timestamp":1.0})",
         "invalid type: floating point `1.0`, expected an unsigned 64-bit integer"},
        {R"(["a","b",1])", "invalid length 3, expected struct OpcUaValue with 4 elements"},
        {R"(["a","b",1,2,3])", "invalid length 5, expected fewer elements in array"},
        {R"(true)", "invalid type: boolean `true`, expected struct OpcUaValue"},
    });
}

TEST(OpcUaValue, WritesValueAsGivenAndTimestampAsInteger) {
    // The object keys z and a come out sorted in the dump, 1000.0 keeps its float form, and the
    // timestamp is written as a plain integer. The round trip yields an equal record.
    const OpcUaValue value{"ns=2;i=7", "Level", Json::parse(R"({"z":1,"a":[true,null,1000.0]})"),
                           1700000000123};
    EXPECT_EQ(value.to_json().dump(),
              R"({"node_id":"ns=2;i=7","name":"Level","value":{"a":[true,null,1000.0],"z":1},)"
              R"("timestamp":1700000000123})");
    EXPECT_EQ(OpcUaValue({"a", "b", Json(0.1), 0}).to_json().dump(),
              R"({"node_id":"a","name":"b","value":0.1,"timestamp":0})");
    EXPECT_EQ(read_ok<OpcUaValue>(value.to_json().dump()), value);
    EXPECT_EQ(to_json(std::vector<OpcUaValue>{}).dump(), "[]");
}

TEST(Records, FieldIndexAndExpectedTexts) {
    // field_index maps an exact key text to its Field, and browse_name gives name. A different
    // letter case or a trailing space gives nullopt.
    EXPECT_EQ(OpcUaNode::field_index("browse_name"), OpcUaNode::Field::name);
    EXPECT_EQ(OpcUaNode::field_index("Name"), std::nullopt);
    EXPECT_EQ(OpcUaValue::field_index("timestamp"), OpcUaValue::Field::timestamp);
    EXPECT_EQ(OpcUaConfig::field_index("poll_interval_ms"), OpcUaConfig::Field::poll_interval_ms);
    EXPECT_EQ(OpcUaConfig::field_index("endpoint_url "), std::nullopt);
    EXPECT_EQ(OpcUaNode::expected_text(), "struct OpcUaNode");
    EXPECT_EQ(OpcUaValue::expected_text(), "struct OpcUaValue");
    EXPECT_EQ(OpcUaConfig::expected_text(), "struct OpcUaConfig");
}

}  // namespace
