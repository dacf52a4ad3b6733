/*
 * Serves single Read, Write, Browse and TranslateBrowsePath items against an AddressSpace.
 * read_attribute finds the node and checks the attribute id, data encoding and index range. It
 * then reads the Value from a variable, a dynamic source or a variable type, or reads any other
 * attribute through attribute_value, and trims the timestamps to what the request asked for.
 * write_attribute accepts only Value writes on variables whose access levels, data type and value
 * rank allow them. browse_references and PathWalk both charge a WorkBudget and can stop partway;
 * they keep a position (paused or next, or the walk's own cursors) so a caller can resume the work
 * in a later call.
 */
#include "attribute_services.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "uastack/node_ids.hpp"
#include "uastack/status_codes.hpp"

namespace uastack::server {

namespace {

// These bits of a BrowseDescription's result_mask choose which ReferenceDescription fields are
// filled in; the target node id is always filled.
constexpr std::uint32_t kResultReferenceType = 0x01;
constexpr std::uint32_t kResultIsForward = 0x02;
constexpr std::uint32_t kResultNodeClass = 0x04;
constexpr std::uint32_t kResultBrowseName = 0x08;
constexpr std::uint32_t kResultDisplayName = 0x10;
constexpr std::uint32_t kResultTypeDefinition = 0x20;

// Carries only a status and no value.
DataValue bad(StatusCode code) {
    DataValue value;
    value.status = code;
    return value;
}

// Leaves the status unset, which read_attribute sends out the same way as Good.
DataValue good(Variant value) {
    DataValue data(std::move(value));
    return data;
}

// Both ends are inclusive, so a single index gives first == last.
struct IndexRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};

// "5" or "2:7"; several dimensions ("1:2,0:3") are refused as not supported here.
std::optional<IndexRange> parse_index_range(std::string_view text, StatusCode& error) {
    // Every failing path below keeps BadIndexRangeInvalid, except a multi-dimensional range, which
    // reports BadIndexRangeNoData.
    error = status::BadIndexRangeInvalid;
    // from_chars accepts no sign, space or value beyond uint32, and the whole part must be
    // consumed, so "3x" and "" both fail.
    auto parse_number = [](std::string_view part) -> std::optional<std::uint32_t> {
        if (part.empty()) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || end != part.data() + part.size()) {
            return std::nullopt;
        }
        return value;
    };
    if (text.find(',') != std::string_view::npos) {
        error = status::BadIndexRangeNoData;
        return std::nullopt;
    }
    auto colon = text.find(':');
    // With no colon, substr(0, npos) takes the whole text.
    auto first = parse_number(text.substr(0, colon));
    if (!first) {
        return std::nullopt;
    }
    IndexRange range{*first, *first};
    if (colon != std::string_view::npos) {
        auto last = parse_number(text.substr(colon + 1));
        // The end must lie strictly after the start: "2:7" gives {2, 7}, while "2:2" and "7:2" are
        // refused.
        if (!last || *last <= *first) {
            return std::nullopt;
        }
        range.last = *last;
    }
    return range;
}

// The elements `range` of an array value; BadIndexRangeNoData when the value is not an array
// or the range starts beyond its end.
StatusCode apply_index_range(Variant& value, const IndexRange& range) {
    // Multi-dimensional arrays, those with array_dimensions set, are refused along with scalars.
    if (!value.is_array() || !value.array_dimensions.empty()) {
        return status::BadIndexRangeNoData;
    }
    StatusCode result = status::Good;
    std::visit(
        [&](auto& alternative) {
            using T = std::decay_t<decltype(alternative)>;
            // Only container alternatives qualify. Strings and byte strings are excluded even
            // though they have begin and size, so a scalar string is never sliced.
            if constexpr (requires {
                              alternative.begin();
                              alternative.size();
                          } &&
                          !std::is_same_v<T, UaString> && !std::is_same_v<T, ByteString>) {
                if (range.first >= alternative.size()) {
                    result = status::BadIndexRangeNoData;
                    return;
                }
                // The end is clamped to the array: with 5 elements, the range 2:9 keeps elements 2
                // to 4, while a first index of 5 gives BadIndexRangeNoData.
                std::size_t end =
                    std::min<std::size_t>(alternative.size(), std::size_t{range.last} + 1);
                T part(alternative.begin() + range.first, alternative.begin() + end);
                alternative = std::move(part);
            } else {
                result = status::BadIndexRangeNoData;
            }
        },
        value.storage());
    return result;
}

// Common attributes are answered first, then the ones specific to each node class; nullopt means
// the class has no such attribute, or a ReferenceType has no inverse name. Value is handled by
// read_attribute, not here.
std::optional<Variant> attribute_value(const AddressSpace& space, const Node& node,
                                       AttributeId attribute) {
    switch (attribute) {
        case AttributeId::NodeId:
            return Variant(node.node_id());
        case AttributeId::NodeClass:
            return Variant(static_cast<std::int32_t>(node.node_class()));
        case AttributeId::BrowseName:
            return Variant(node.browse_name());
        case AttributeId::DisplayName:
            return Variant(node.display_name());
        case AttributeId::Description:
            return Variant(node.description());
        case AttributeId::WriteMask:
            return Variant(node.write_mask());
        case AttributeId::UserWriteMask:
            return Variant(node.user_write_mask());
        default:
            break;
    }
    switch (node.node_class()) {
        case NodeClass::Object: {
            const auto& object = static_cast<const Object&>(node);
            if (attribute == AttributeId::EventNotifier) {
                return Variant(object.event_notifier());
            }
            break;
        }
        case NodeClass::Variable: {
            const auto& variable = static_cast<const Variable&>(node);
            switch (attribute) {
                case AttributeId::DataType:
                    return Variant(variable.data_type());
                case AttributeId::ValueRank:
                    return Variant(variable.value_rank());
                case AttributeId::ArrayDimensions:
                    return Variant(variable.array_dimensions());
                case AttributeId::AccessLevel:
                    return Variant(variable.access_level());
                case AttributeId::UserAccessLevel:
                    return Variant(variable.user_access_level());
                case AttributeId::MinimumSamplingInterval:
                    return Variant(variable.minimum_sampling_interval());
                case AttributeId::Historizing:
                    return Variant(variable.historizing());
                case AttributeId::AccessLevelEx:
                    // The extended access level is the 8-bit access level widened, so its upper
                    // bits are always zero.
                    return Variant(static_cast<std::uint32_t>(variable.access_level()));
                default:
                    break;
            }
            break;
        }
        case NodeClass::Method: {
            const auto& method = static_cast<const Method&>(node);
            // Executable and UserExecutable are both answered from the same flag.
            if (attribute == AttributeId::Executable || attribute == AttributeId::UserExecutable) {
                return Variant(method.executable());
            }
            break;
        }
        case NodeClass::ObjectType:
            if (attribute == AttributeId::IsAbstract) {
                return Variant(static_cast<const ObjectType&>(node).is_abstract());
            }
            break;
        case NodeClass::VariableType: {
            const auto& type = static_cast<const VariableType&>(node);
            switch (attribute) {
                case AttributeId::DataType:
                    return Variant(type.data_type());
                case AttributeId::ValueRank:
                    return Variant(type.value_rank());
                case AttributeId::ArrayDimensions:
                    return Variant(type.array_dimensions());
                case AttributeId::IsAbstract:
                    return Variant(type.is_abstract());
                default:
                    break;
            }
            break;
        }
        case NodeClass::ReferenceType: {
            const auto& type = static_cast<const ReferenceType&>(node);
            switch (attribute) {
                case AttributeId::IsAbstract:
                    return Variant(type.is_abstract());
                case AttributeId::Symmetric:
                    return Variant(type.symmetric());
                case AttributeId::InverseName:
                    if (type.inverse_name()) {
                        return Variant(*type.inverse_name());
                    }
                    return std::nullopt;
                default:
                    break;
            }
            break;
        }
        case NodeClass::DataType:
            if (attribute == AttributeId::IsAbstract) {
                return Variant(static_cast<const DataType&>(node).is_abstract());
            }
            break;
        case NodeClass::View:
            // A View always reports ContainsNoLoops as true and EventNotifier as zero.
            if (attribute == AttributeId::ContainsNoLoops) {
                return Variant(true);
            }
            if (attribute == AttributeId::EventNotifier) {
                return Variant(std::uint8_t{0});
            }
            break;
        default:
            break;
    }
    (void)space;
    return std::nullopt;
}

// A zero mask selects every class; otherwise the NodeClass value itself is tested as a bit of the
// mask.
bool node_class_selected(std::uint32_t mask, NodeClass node_class) {
    return mask == 0 || (mask & static_cast<std::uint32_t>(node_class)) != 0;
}

// Returns the first forward HasTypeDefinition target, or null when the node has none.
const NodeId* type_definition_of(const Node& node) {
    // Compared in place: a static NodeId is destroyed at exit, while a pool thread may browse.
    for (const auto& ref : node.references()) {
        if (ref.is_forward && ref.reference_type.is_ns0(id::HasTypeDefinition)) {
            return &ref.target;
        }
    }
    return nullptr;
}

// A null wanted type matches any reference type; subtypes count only when include_subtypes is set.
bool reference_type_matches(const AddressSpace& space, const NodeId& actual, const NodeId& wanted,
                            bool include_subtypes) {
    if (wanted.is_null() || actual == wanted) {
        return true;
    }
    return include_subtypes && space.is_subtype_of(actual, wanted);
}

}  // namespace

// An empty variant never fits. The built-in type's number is used directly as its namespace-0
// DataType id. The value fits when that id equals the declared type, when it is a subtype of the
// declared type (for example a Double written to a Number variable), or when the declared type
// derives from it. An Int32 also fits any Enumeration subtype, and an ExtensionObject fits any
// Structure subtype.
bool value_fits_data_type(const AddressSpace& space, const Variant& value,
                          const NodeId& data_type) {
    if (value.is_empty()) {
        return false;
    }
    NodeId builtin = NodeId::numeric(static_cast<std::uint32_t>(value.type()));
    if (data_type == builtin || space.is_subtype_of(builtin, data_type)) {
        return true;
    }
    // A subtype of a built-in type travels as that built-in type (Duration as Double, an
    // enumeration as Int32, a structure as ExtensionObject).
    if (space.is_subtype_of(data_type, builtin)) {
        return true;
    }
    if (value.type() == BuiltinType::Int32 &&
        space.is_subtype_of(data_type, NodeId::numeric(id::Enumeration))) {
        return true;
    }
    if (value.type() == BuiltinType::ExtensionObject &&
        space.is_subtype_of(data_type, NodeId::numeric(id::Structure))) {
        return true;
    }
    return false;
}

DataValue read_attribute(const AddressSpace& space, const ServerDescription& server,
                         const ReadValueId& item, TimestampsToReturn timestamps) {
    const Node* node = space.find(item.node_id);
    if (node == nullptr) {
        return bad(status::BadNodeIdUnknown);
    }
    // Only attribute ids 1 to 27 are recognised.
    if (item.attribute_id < 1 || item.attribute_id > 27) {
        return bad(status::BadAttributeIdInvalid);
    }
    auto attribute = static_cast<AttributeId>(item.attribute_id);
    bool is_value = attribute == AttributeId::Value;
    // A data encoding may only be named for Value, and "Default Binary" is the only one accepted.
    if (!item.data_encoding.name.is_null() && !item.data_encoding.name.empty()) {
        if (!is_value) {
            return bad(status::BadDataEncodingInvalid);
        }
        if (item.data_encoding.name.str() != "Default Binary") {
            return bad(status::BadDataEncodingUnsupported);
        }
    }
    std::optional<IndexRange> range;
    // The range is parsed before the Value check, so a malformed range reports its parse error
    // even on another attribute.
    if (!item.index_range.is_null() && !item.index_range.empty()) {
        StatusCode error;
        range = parse_index_range(item.index_range.str(), error);
        if (!range) {
            return bad(error);
        }
        if (!is_value) {
            return bad(status::BadIndexRangeNoData);
        }
    }

    DataValue result;
    if (is_value) {
        if (node->node_class() == NodeClass::Variable) {
            // The CurrentRead bit of the access level decides readability.
            if ((node->as_variable()->access_level() & access::CurrentRead) == 0) {
                return bad(status::BadNotReadable);
            }
            // A dynamic value, when dynamic_value returns one, is used in place of the stored
            // value.
            auto dynamic = dynamic_value(space, item.node_id, server);
            result = dynamic ? std::move(*dynamic) : node->as_variable()->value();
        } else if (node->node_class() == NodeClass::VariableType) {
            result = static_cast<const VariableType*>(node)->value();
        } else {
            return bad(status::BadAttributeIdInvalid);
        }
        // A missing value becomes an empty variant, so an index range on it reports
        // BadIndexRangeNoData.
        if (!result.value) {
            result.value = Variant();
        }
        if (range && result.value) {
            StatusCode applied = apply_index_range(*result.value, *range);
            if (applied.is_bad()) {
                return bad(applied);
            }
        }
    } else {
        auto value = attribute_value(space, *node, attribute);
        if (!value) {
            return bad(status::BadAttributeIdInvalid);
        }
        result = good(std::move(*value));
    }

    bool want_source =
        timestamps == TimestampsToReturn::Source || timestamps == TimestampsToReturn::Both;
    bool want_server =
        timestamps == TimestampsToReturn::Server || timestamps == TimestampsToReturn::Both;
    // Source timestamps go out only for Value and only when requested. The server timestamp, when
    // wanted, is the time of this read rather than the stored one, and server picoseconds are
    // always dropped.
    if (!want_source || !is_value) {
        result.source_timestamp.reset();
        result.source_picoseconds.reset();
    }
    if (want_server) {
        result.server_timestamp = DateTime::now();
    } else {
        result.server_timestamp.reset();
    }
    result.server_picoseconds.reset();
    // A Good status is removed and sent out as no status.
    if (result.status && result.status->value == status::Good.value) {
        result.status.reset();  // Good goes out as "no status"
    }
    return result;
}

// The checks run in this order: node, attribute id, Value only, variable, index range, access
// levels, data type, value rank. Every attribute other than Value is BadNotWritable, and so is
// Value on a VariableType.
StatusCode write_attribute(AddressSpace& space, const WriteValue& item) {
    Node* node = space.find_mut(item.node_id);
    if (node == nullptr) {
        return status::BadNodeIdUnknown;
    }
    if (item.attribute_id < 1 || item.attribute_id > 27) {
        return status::BadAttributeIdInvalid;
    }
    if (static_cast<AttributeId>(item.attribute_id) != AttributeId::Value) {
        return status::BadNotWritable;
    }
    Variable* variable = node->as_variable();
    if (variable == nullptr) {
        return node->node_class() == NodeClass::VariableType ? status::BadNotWritable
                                                             : status::BadAttributeIdInvalid;
    }
    // A well-formed index range is still refused with BadWriteNotSupported; a malformed one
    // reports its parse error. Either way this happens before the access checks.
    if (!item.index_range.is_null() && !item.index_range.empty()) {
        StatusCode error;
        if (!parse_index_range(item.index_range.str(), error)) {
            return error;
        }
        return status::BadWriteNotSupported;
    }
    // The node's access level is checked first (BadNotWritable), then the user's
    // (BadUserAccessDenied).
    if ((variable->access_level() & access::CurrentWrite) == 0) {
        return status::BadNotWritable;
    }
    if ((variable->user_access_level() & access::CurrentWrite) == 0) {
        return status::BadUserAccessDenied;
    }
    if (!item.value.value ||
        !value_fits_data_type(space, *item.value.value, variable->data_type())) {
        return status::BadTypeMismatch;
    }
    const Variant& value = *item.value.value;
    std::int32_t rank = variable->value_rank();
    // Rank -2 takes anything, -1 only a scalar, -3 a scalar or a one-dimensional array, and 0 any
    // array. A rank of n takes an array with n dimensions, where an array with no array_dimensions
    // counts as one: rank 2 accepts dims {3,4}, but a plain array gives max(1,0) = 1 and is
    // refused.
    bool rank_ok =
        rank == -2 || (rank == -1 && value.is_scalar()) ||
        (rank == -3 && (value.is_scalar() || value.array_dimensions.size() <= 1)) ||
        (rank == 0 && value.is_array()) ||
        (rank >= 1 && value.is_array() &&
         std::max<std::size_t>(1, value.array_dimensions.size()) == static_cast<std::size_t>(rank));
    if (!rank_ok) {
        return status::BadTypeMismatch;
    }
    DataValue stored;
    stored.value = value;
    // A missing status becomes Good and a missing source timestamp becomes now; the server
    // timestamp is always now.
    stored.status = item.value.status.value_or(status::Good);
    auto now = DateTime::now();
    stored.source_timestamp = item.value.source_timestamp.value_or(now);
    stored.source_picoseconds = item.value.source_picoseconds;
    stored.server_timestamp = now;
    variable->set_value(std::move(stored));
    return status::Good;
}

// The budget is unbounded, so the result never has paused set.
BrowsedReferences browse_references(const AddressSpace& space, const BrowseDescription& description,
                                    std::size_t from, std::uint32_t max_references) {
    WorkBudget budget = unbounded_work();
    return browse_references(space, description, from, max_references, budget);
}

// from is the index of the first reference to examine. gathered counts the references already
// returned for this browse, and it counts toward max_references. The budget is charged 1 for the
// call, 1 per reference examined and kGatheredReferenceWork per entry kept.
BrowsedReferences browse_references(const AddressSpace& space, const BrowseDescription& description,
                                    std::size_t from, std::uint32_t max_references,
                                    WorkBudget& budget, std::uint32_t gathered) {
    BrowsedReferences found;
    budget.charge(1);
    const Node* node = space.find(description.node_id);
    if (node == nullptr) {
        found.status = status::BadNodeIdUnknown;
        return found;
    }
    auto direction = description.browse_direction;
    if (direction != BrowseDirection::Forward && direction != BrowseDirection::Inverse &&
        direction != BrowseDirection::Both) {
        found.status = status::BadBrowseDirectionInvalid;
        return found;
    }
    // A non-null reference type must name an existing ReferenceType node.
    if (!description.reference_type_id.is_null()) {
        const Node* type = space.find(description.reference_type_id);
        if (type == nullptr || type->node_class() != NodeClass::ReferenceType) {
            found.status = status::BadReferenceTypeIdInvalid;
            return found;
        }
    }
    found.status = status::Good;
    std::uint32_t mask = description.result_mask;
    const auto& references = node->references();
    for (std::size_t i = from; i < references.size(); ++i) {
        // paused = i means a later call can resume at reference i with a fresh budget.
        if (budget.spent()) {
            found.paused = i;
            break;
        }
        budget.charge(1);
        const Reference& ref = references[i];
        if ((ref.is_forward && direction == BrowseDirection::Inverse) ||
            (!ref.is_forward && direction == BrowseDirection::Forward)) {
            continue;
        }
        if (!reference_type_matches(space, ref.reference_type, description.reference_type_id,
                                    description.include_subtypes)) {
            continue;
        }
        const Node* target = space.find(ref.target);
        // With a class mask set, targets missing from the space are dropped; with mask 0 they are
        // kept, but carry only the fields that need no target.
        if (description.node_class_mask != 0 &&
            (target == nullptr ||
             !node_class_selected(description.node_class_mask, target->node_class()))) {
            continue;
        }
        // The limit is tested only after a reference passes every filter, so next points at one
        // that will be returned. With max 10 and gathered 7, three entries are kept and next marks
        // the fourth.
        if (max_references != 0 && found.references.size() + gathered >= max_references) {
            found.next = i;
            break;
        }
        budget.charge(kGatheredReferenceWork);
        ReferenceDescription entry;
        entry.node_id = ExpandedNodeId(ref.target);
        if (mask & kResultReferenceType) {
            entry.reference_type_id = ref.reference_type;
        }
        if (mask & kResultIsForward) {
            entry.is_forward = ref.is_forward;
        }
        if (target != nullptr) {
            if (mask & kResultNodeClass) {
                entry.node_class = target->node_class();
            }
            if (mask & kResultBrowseName) {
                entry.browse_name = target->browse_name();
            }
            if (mask & kResultDisplayName) {
                entry.display_name = target->display_name();
            }
            // A type definition is looked up only for Object and Variable targets.
            if (mask & kResultTypeDefinition) {
                if (target->node_class() == NodeClass::Object ||
                    target->node_class() == NodeClass::Variable) {
                    if (const NodeId* type = type_definition_of(*target)) {
                        entry.type_definition = ExpandedNodeId(*type);
                    }
                }
            }
        }
        found.references.push_back(std::move(entry));
    }
    return found;
}

// The maximum remaining_path_index marks the target as fully resolved, with no part of the path
// left.
BrowsePathTarget path_target(const NodeId& node) {
    BrowsePathTarget entry;
    entry.target_id = ExpandedNodeId(node);
    entry.remaining_path_index = std::numeric_limits<std::uint32_t>::max();
    return entry;
}

// Resumable breadth-first walk: each path element maps the set current_ to next_, the distinct
// matching targets. It returns false when the budget runs out, with element_, source_ and
// reference_ marking where a later call picks up, and true once status_ is final. The start node,
// element count and names are checked only on the first call, guarded by begun_.
bool PathWalk::walk(const AddressSpace& space, const BrowsePath& path, std::size_t max_elements,
                    WorkBudget& budget) {
    const auto& elements = path.relative_path.elements;
    if (!begun_) {
        begun_ = true;
        budget.charge(1);
        if (space.find(path.starting_node) == nullptr) {
            status_ = status::BadNodeIdUnknown;
            return true;
        }
        if (elements.empty()) {
            status_ = status::BadNothingToDo;
            return true;
        }
        if (elements.size() > max_elements) {
            status_ = status::BadTooManyOperations;
            return true;
        }
        // The up-front charge grows with the path length, and the per-step charges come on top of
        // it.
        budget.charge(elements.size());
        for (const auto& element : elements) {
            if (element.target_name.name.is_null() || element.target_name.name.empty()) {
                status_ = status::BadBrowseNameInvalid;
                return true;
            }
        }
        current_.push_back(path.starting_node);
    }
    for (; element_ < elements.size(); ++element_) {
        const RelativePathElement& element = elements[element_];
        // A null reference type means References with subtypes, which matches any reference.
        const NodeId wanted = element.reference_type_id.is_null() ? NodeId::numeric(id::References)
                                                                  : element.reference_type_id;
        const bool subtypes = element.reference_type_id.is_null() || element.include_subtypes;
        // Moving to the next source resets reference_ to 0, so only a resumed call starts partway
        // through a node's references.
        for (; source_ < current_.size(); ++source_, reference_ = 0) {
            if (budget.spent()) {
                return false;
            }
            budget.charge(1);
            // Found again on every step: a node found before the lock was let go may be gone.
            const Node* source = space.find(current_[source_]);
            if (source == nullptr) {
                continue;
            }
            const auto& references = source->references();
            for (; reference_ < references.size(); ++reference_) {
                if (budget.spent()) {
                    return false;
                }
                budget.charge(1);
                const Reference& ref = references[reference_];
                // An inverse element skips forward references, and a forward element skips inverse
                // ones.
                if (ref.is_forward == element.is_inverse ||
                    !reference_type_matches(space, ref.reference_type, wanted, subtypes)) {
                    continue;
                }
                const Node* target = space.find(ref.target);
                // The whole QualifiedName must match, its namespace index as well as its name.
                if (target == nullptr || !(target->browse_name() == element.target_name)) {
                    continue;
                }
                budget.charge(kReachedNodeWork);
                // reached_ keeps each target once per step, so two routes to the same node produce
                // one entry.
                if (reached_.insert(ref.target).second) {
                    next_.push_back(ref.target);
                }
            }
        }
        current_ = std::move(next_);
        next_.clear();
        reached_.clear();
        source_ = 0;
        reference_ = 0;
        // An empty set at any step ends the walk with BadNoMatch.
        if (current_.empty()) {
            status_ = status::BadNoMatch;
            return true;
        }
    }
    status_ = status::Good;
    return true;
}

// With an unbounded budget the walk finishes in one call; targets are returned only when the
// status is Good.
BrowsePathResult translate_browse_path(const AddressSpace& space, const BrowsePath& path,
                                       std::size_t max_elements) {
    PathWalk walk;
    WorkBudget budget = unbounded_work();
    walk.walk(space, path, max_elements, budget);
    BrowsePathResult result;
    result.status_code = walk.status();
    if (walk.status().is_good()) {
        for (const auto& target : walk.targets()) {
            result.targets.push_back(path_target(target));
        }
    }
    return result;
}

}  // namespace uastack::server
