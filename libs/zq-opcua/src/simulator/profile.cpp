/*
 * Reads simulator device profiles and their register definitions from JSON through field tables
 * handed to the shared json_read helpers. Each table lists a type's fields in order, with the key
 * and the reader for each, and every from_json_* method passes its value to a helper together with
 * the matching table. A profile's registers field is read by SimRegisterDef::list_from_json, so
 * reading a profile also reads each nested register definition.
 */
#include "zq_opcua/simulator_profile.hpp"

#include "zq_opcua/json_record.hpp"

#include <array>
#include <utility>

namespace zq_opcua::simulator {

namespace {

namespace jr = zq_opcua::json_read;

using jr::field;
using jr::Presence;
using jr::RecordField;

// Reads a register limit: JSON null gives no limit and any JSON number gives that limit. Anything
// else fails with read_f64's error, for example the string "5".
ReadResult<std::optional<double>> read_optional_f64(const Json& value) {
    if (value.is_null()) {
        return std::optional<double>{};
    }
    auto number = jr::read_f64(value);
    if (!number) {
        return runtime::Err(std::move(number).error());
    }
    return std::optional<double>{*number};
}

using R = SimRegisterDef;
// The limits may be left out of an object; an array always holds them, null for none.
constexpr std::array<RecordField<R>, R::kFieldCount> kRegisterFields = {
    field<&R::node_id, jr::read_string>("nodeId"),
    field<&R::name, jr::read_string>("name"),
    field<&R::data_type, jr::read_string>("dataType"),
    field<&R::base, jr::read_f64>("base"),
    field<&R::variance, jr::read_f64>("variance"),
    field<&R::noise, jr::read_f64>("noise"),
    field<&R::period, jr::read_f64>("period"),
    field<&R::min, read_optional_f64>("min", Presence::optional_by_key),
    field<&R::max, read_optional_f64>("max", Presence::optional_by_key),
    field<&R::is_bool, jr::read_bool>("isBool"),
};

using P = SimDeviceProfile;
constexpr std::array<RecordField<P>, P::kFieldCount> kProfileFields = {
    field<&P::id, jr::read_string>("id"),
    field<&P::name, jr::read_string>("name"),
    field<&P::description, jr::read_string>("description"),
    field<&P::registers, &SimRegisterDef::list_from_json>("registers"),
};

}  // namespace

// Maps a JSON key to its Field by looking it up in the register table; a key not in the table
// gives no value.
std::optional<SimRegisterDef::Field> SimRegisterDef::field_index(std::string_view key) {
    return jr::field_index<Field>(kRegisterFields, key);
}

ReadResult<SimRegisterDef> SimRegisterDef::from_json_object(const Json& object) {
    return jr::read_object(object, kRegisterFields);
}

ReadResult<SimRegisterDef> SimRegisterDef::from_json_array(const Json& array) {
    return jr::read_array(array, kRegisterFields);
}

ReadResult<SimRegisterDef> SimRegisterDef::from_json(const Json& value) {
    return jr::read_object_or_array<SimRegisterDef>(value);
}

ReadResult<std::vector<SimRegisterDef>> SimRegisterDef::list_from_json(const Json& value) {
    return jr::read_list<SimRegisterDef>(value);
}

// Does the same key lookup as for registers, over the profile table.
std::optional<SimDeviceProfile::Field> SimDeviceProfile::field_index(std::string_view key) {
    return jr::field_index<Field>(kProfileFields, key);
}

ReadResult<SimDeviceProfile> SimDeviceProfile::from_json_object(const Json& object) {
    return jr::read_object(object, kProfileFields);
}

ReadResult<SimDeviceProfile> SimDeviceProfile::from_json_array(const Json& array) {
    return jr::read_array(array, kProfileFields);
}

ReadResult<SimDeviceProfile> SimDeviceProfile::from_json(const Json& value) {
    return jr::read_object_or_array<SimDeviceProfile>(value);
}

}  // namespace zq_opcua::simulator
