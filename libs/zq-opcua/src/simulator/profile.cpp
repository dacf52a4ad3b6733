#include <array>
#include <bitset>
#include <utility>

#include "zq_opcua/json_read.hpp"
#include "zq_opcua/simulator_profile.hpp"

namespace zq_opcua::simulator {

namespace {

namespace jr = zq_opcua::json_read;

constexpr std::array<std::string_view, SimRegisterDef::kFieldCount> kRegisterKeys = {
    "nodeId", "name", "dataType", "base", "variance", "noise", "period", "min", "max", "isBool"};
constexpr std::array<std::string_view, SimDeviceProfile::kFieldCount> kProfileKeys = {
    "id", "name", "description", "registers"};

template <std::size_t N>
std::optional<std::size_t> key_position(const std::array<std::string_view, N>& keys,
                                        std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (keys[i].size() == key.size() && keys[i] == key) {
            return i;
        }
    }
    return std::nullopt;
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}
std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}
std::string invalid_length(std::size_t count, std::string_view expected) {
    return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

template <class T>
runtime::Status assign(T& target, ReadResult<T> read) {
    if (!read) {
        return runtime::Err(std::move(read).error());
    }
    target = std::move(read).value();
    return {};
}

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

runtime::Status read_register_field(SimRegisterDef& out, SimRegisterDef::Field field,
                                    const Json& value) {
    using F = SimRegisterDef::Field;
    switch (field) {
        case F::node_id:
            return assign(out.node_id, jr::read_string(value));
        case F::name:
            return assign(out.name, jr::read_string(value));
        case F::data_type:
            return assign(out.data_type, jr::read_string(value));
        case F::base:
            return assign(out.base, jr::read_f64(value));
        case F::variance:
            return assign(out.variance, jr::read_f64(value));
        case F::noise:
            return assign(out.noise, jr::read_f64(value));
        case F::period:
            return assign(out.period, jr::read_f64(value));
        case F::min:
            return assign(out.min, read_optional_f64(value));
        case F::max:
            return assign(out.max, read_optional_f64(value));
        case F::is_bool:
            return assign(out.is_bool, jr::read_bool(value));
    }
    return {};
}

runtime::Status read_profile_field(SimDeviceProfile& out, SimDeviceProfile::Field field,
                                   const Json& value) {
    using F = SimDeviceProfile::Field;
    switch (field) {
        case F::id:
            return assign(out.id, jr::read_string(value));
        case F::name:
            return assign(out.name, jr::read_string(value));
        case F::description:
            return assign(out.description, jr::read_string(value));
        case F::registers:
            return assign(out.registers, SimRegisterDef::list_from_json(value));
    }
    return {};
}

bool register_field_optional(std::size_t position) {
    return position == static_cast<std::size_t>(SimRegisterDef::Field::min) ||
           position == static_cast<std::size_t>(SimRegisterDef::Field::max);
}

// Reads a record by key: present keys first, in the object's order, then the missing ones in
// field order.
template <class Record, std::size_t N, class ReadField, class IsOptional>
ReadResult<Record> read_object(const Json& object, const std::array<std::string_view, N>& keys,
                               ReadField read_field, IsOptional is_optional) {
    Record record;
    std::bitset<N> seen;
    for (const auto& [key, value] : object.items()) {
        const auto position = key_position(keys, key);
        if (!position) {
            continue;
        }
        if (seen.test(*position)) {
            return runtime::Err(duplicate_field(keys[*position]));
        }
        seen.set(*position);
        auto status = read_field(record, static_cast<typename Record::Field>(*position), value);
        if (!status) {
            return runtime::Err(std::move(status).error());
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (!seen.test(i) && !is_optional(i)) {
            return runtime::Err(missing_field(keys[i]));
        }
    }
    return record;
}

template <class Record, std::size_t N, class ReadField>
ReadResult<Record> read_array(const Json& array, ReadField read_field) {
    Record record;
    const std::size_t length = array.size();
    for (std::size_t i = 0; i < N; ++i) {
        if (i >= length) {
            return runtime::Err(invalid_length(
                length,
                std::string(Record::expected_text()) + " with " + std::to_string(N) + " elements"));
        }
        auto status = read_field(record, static_cast<typename Record::Field>(i), array[i]);
        if (!status) {
            return runtime::Err(std::move(status).error());
        }
    }
    if (length > N) {
        return runtime::Err(invalid_length(length, "fewer elements in array"));
    }
    return record;
}

template <class Record>
ReadResult<Record> read_either_form(const Json& value) {
    if (value.is_object()) {
        return Record::from_json_object(value);
    }
    if (value.is_array()) {
        return Record::from_json_array(value);
    }
    return runtime::Err(jr::invalid_type(value, Record::expected_text()));
}

}  // namespace

std::optional<SimRegisterDef::Field> SimRegisterDef::field_index(std::string_view key) {
    const auto position = key_position(kRegisterKeys, key);
    if (!position) {
        return std::nullopt;
    }
    return static_cast<Field>(*position);
}

ReadResult<SimRegisterDef> SimRegisterDef::from_json_object(const Json& object) {
    return read_object<SimRegisterDef>(object, kRegisterKeys, read_register_field,
                                       register_field_optional);
}

ReadResult<SimRegisterDef> SimRegisterDef::from_json_array(const Json& array) {
    return read_array<SimRegisterDef, kFieldCount>(array, read_register_field);
}

ReadResult<SimRegisterDef> SimRegisterDef::from_json(const Json& value) {
    return read_either_form<SimRegisterDef>(value);
}

ReadResult<std::vector<SimRegisterDef>> SimRegisterDef::list_from_json(const Json& value) {
    if (!value.is_array()) {
        return runtime::Err(jr::invalid_type(value, jr::kExpectSequence));
    }
    std::vector<SimRegisterDef> registers;
    registers.reserve(value.size());
    for (const auto& element : value) {
        auto reg = from_json(element);
        if (!reg) {
            return runtime::Err(std::move(reg).error());
        }
        registers.push_back(std::move(reg).value());
    }
    return registers;
}

std::optional<SimDeviceProfile::Field> SimDeviceProfile::field_index(std::string_view key) {
    const auto position = key_position(kProfileKeys, key);
    if (!position) {
        return std::nullopt;
    }
    return static_cast<Field>(*position);
}

ReadResult<SimDeviceProfile> SimDeviceProfile::from_json_object(const Json& object) {
    return read_object<SimDeviceProfile>(object, kProfileKeys, read_profile_field,
                                         [](std::size_t) { return false; });
}

ReadResult<SimDeviceProfile> SimDeviceProfile::from_json_array(const Json& array) {
    return read_array<SimDeviceProfile, kFieldCount>(array, read_profile_field);
}

ReadResult<SimDeviceProfile> SimDeviceProfile::from_json(const Json& value) {
    return read_either_form<SimDeviceProfile>(value);
}

}  // namespace zq_opcua::simulator
