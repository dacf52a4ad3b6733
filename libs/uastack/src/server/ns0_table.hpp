#pragma once

// The namespace-0 nodes the server shows, in a neutral form generated from the standard's node
// set by tools/gen_ns0.py (ns0_table.cpp). Every id is a numeric id of namespace 0.

#include <cstdint>
#include <span>

namespace uastack::server::ns0 {

enum class NodeClassCode : std::uint8_t {
    Object = 1,
    Variable = 2,
    Method = 4,
    ObjectType = 8,
    VariableType = 16,
    ReferenceType = 32,
    DataType = 64,
    View = 128,
};

inline constexpr std::uint8_t kAbstract = 1;
inline constexpr std::uint8_t kSymmetric = 2;

struct TableNode {
    std::uint32_t id;
    NodeClassCode node_class;
    const char* browse_name;
    const char* display_name;
    const char* inverse_name;  // reference types only, may be null
    std::uint32_t data_type;   // variables and variable types, 0 otherwise
    std::int32_t value_rank;
    const char* array_dimensions;  // comma-separated, null when absent
    std::uint8_t flags;            // kAbstract | kSymmetric
    std::uint8_t access_level;
    std::uint8_t event_notifier;
    double minimum_sampling_interval;
};

// A forward reference source --reference_type--> target; the inverse direction is implied.
struct TableReference {
    std::uint32_t source;
    std::uint32_t reference_type;
    std::uint32_t target;
};

std::span<const TableNode> nodes();
std::span<const TableReference> references();

}  // namespace uastack::server::ns0
