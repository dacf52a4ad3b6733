#pragma once

// Reading a record from page JSON in its two forms: an object by key (unknown keys skipped) or an
// array by position, in field order. A record lists its fields once, in field order, as a table of
// `RecordField`s; the readers here carry the shape and the failure texts every record shares.

#include "zq_opcua/json_read.hpp"

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zq_opcua::json_read {

// When a field may be left out. A field left out keeps the value of a default-built record.
enum class Presence {
    required,         // in both forms
    optional_by_key,  // an object may leave it out; an array always holds it
    optional,         // in both forms: an array may end before it
};

template <class Record>
struct RecordField {
    std::string_view key;  // also the name failure texts give the field
    Presence presence = Presence::required;
    runtime::Status (*read)(Record& record, const Json& value) = nullptr;
    std::string_view alias = {};  // another key for the same field, or none
};

namespace detail {

template <class Member>
struct member_of;
template <class Record, class T>
struct member_of<T Record::*> {
    using record = Record;
};

template <auto Member, auto Read>
runtime::Status read_member(typename member_of<decltype(Member)>::record& record,
                            const Json& value) {
    auto result = Read(value);
    if (!result) {
        return runtime::Err(std::move(result).error());
    }
    record.*Member = std::move(result).value();
    return {};
}

inline std::string invalid_length(std::size_t present, std::string_view expected) {
    return "invalid length " + std::to_string(present) + ", expected " + std::string(expected);
}

}  // namespace detail

// The field stored in `Member`, read by `Read` (a `ReadResult<T>(const Json&)` function).
template <auto Member, auto Read>
constexpr RecordField<typename detail::member_of<decltype(Member)>::record> field(
    std::string_view key, Presence presence = Presence::required, std::string_view alias = {}) {
    return {key, presence, &detail::read_member<Member, Read>, alias};
}

// The position of the field a key names, or none for a key to skip.
template <class Record, std::size_t N>
constexpr std::optional<std::size_t> field_position(
    const std::array<RecordField<Record>, N>& fields, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key == key || (!fields[i].alias.empty() && fields[i].alias == key)) {
            return i;
        }
    }
    return std::nullopt;
}

// `field_position` as the record's own field enumeration, whose order is the table's.
template <class Field, class Record, std::size_t N>
constexpr std::optional<Field> field_index(const std::array<RecordField<Record>, N>& fields,
                                           std::string_view key) {
    const auto position = field_position(fields, key);
    if (!position) {
        return std::nullopt;
    }
    return static_cast<Field>(*position);
}

// Members are taken in the object's order (a nlohmann object keeps its keys in ascending byte
// order); the first failure ends the reading. Fields left out are checked only afterwards, in
// field order.
template <class Record, std::size_t N>
ReadResult<Record> read_object(const Json& object,
                               const std::array<RecordField<Record>, N>& fields) {
    Record record;
    std::bitset<N> seen;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const auto position = field_position(fields, it.key());
        if (!position) {
            continue;
        }
        const auto& field = fields[*position];
        if (seen.test(*position)) {
            return runtime::Err("duplicate field `" + std::string(field.key) + "`");
        }
        seen.set(*position);
        if (auto status = field.read(record, it.value()); !status) {
            return runtime::Err(std::move(status).error());
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (!seen.test(i) && fields[i].presence == Presence::required) {
            return runtime::Err("missing field `" + std::string(fields[i].key) + "`");
        }
    }
    return record;
}

// Element i fills field i; extra elements are refused once every field was read.
template <class Record, std::size_t N>
ReadResult<Record> read_array(const Json& array, const std::array<RecordField<Record>, N>& fields) {
    Record record;
    const std::size_t length = array.size();
    for (std::size_t i = 0; i < N; ++i) {
        if (i >= length) {
            if (fields[i].presence == Presence::optional) {
                continue;
            }
            return runtime::Err(detail::invalid_length(
                length,
                std::string(Record::expected_text()) + " with " + std::to_string(N) + " elements"));
        }
        if (auto status = fields[i].read(record, array[i]); !status) {
            return runtime::Err(std::move(status).error());
        }
    }
    if (length > N) {
        return runtime::Err(detail::invalid_length(length, "fewer elements in array"));
    }
    return record;
}

// An object or an array, through the record's own readers; any other value is of the wrong type.
template <class Record>
ReadResult<Record> read_object_or_array(const Json& value) {
    if (value.is_object()) {
        return Record::from_json_object(value);
    }
    if (value.is_array()) {
        return Record::from_json_array(value);
    }
    return runtime::Err(invalid_type(value, Record::expected_text()));
}

// A JSON array of records, each an object or an array; the first failing element ends the list.
template <class Record>
ReadResult<std::vector<Record>> read_list(const Json& value) {
    if (!value.is_array()) {
        return runtime::Err(invalid_type(value, kExpectSequence));
    }
    std::vector<Record> records;
    records.reserve(value.size());
    for (const auto& element : value) {
        auto record = read_object_or_array<Record>(element);
        if (!record) {
            return runtime::Err(std::move(record).error());
        }
        records.push_back(std::move(record).value());
    }
    return records;
}

}  // namespace zq_opcua::json_read
