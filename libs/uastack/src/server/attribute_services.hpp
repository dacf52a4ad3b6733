#pragma once

// The address-space services: Read, Write, Browse, TranslateBrowsePathsToNodeIds. They work on
// an address space the caller has locked and know nothing of sessions or connections.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

#include "ns0.hpp"
#include "uastack/messages.hpp"
#include "uastack/server/address_space.hpp"

namespace uastack::server {

// One item of a Read; `timestamps` already checked to be one of the four valid choices.
DataValue read_attribute(const AddressSpace& space, const ServerDescription& server,
                         const ReadValueId& item, TimestampsToReturn timestamps);

// One item of a Write (the Value attribute of a variable only).
StatusCode write_attribute(AddressSpace& space, const WriteValue& item);

// The work one step of a long request may do under the address space's lock, in units: each
// node looked up and each reference looked at costs one. Walks stop where it is spent and go on
// from there in the next step.
class WorkBudget {
  public:
    explicit WorkBudget(std::size_t units) : left_(units) {}
    bool spent() const { return left_ == 0; }
    void charge(std::size_t units) {
        const std::size_t taken = std::min(units, left_);
        left_ -= taken;
        used_ += units;
    }
    // What was charged, also beyond the budget (an item's last unit may pass it).
    std::size_t used() const { return used_; }

  private:
    std::size_t left_;
    std::size_t used_ = 0;
};

// What a reference that passes a Browse's filters costs besides being looked at: about its
// encoded size in the units steps count bytes by (a type definition, names and the target's id).
inline constexpr std::size_t kGatheredReferenceWork = 16;

// What a node a path element reaches costs besides the reference to it: it is kept once (a set
// and a list of ids), several times the cost of a reference looked at.
inline constexpr std::size_t kReachedNodeWork = 8;

// Without a bound: for callers that answer one item whole.
inline WorkBudget unbounded_work() {
    return WorkBudget(std::numeric_limits<std::size_t>::max());
}

struct BrowsedReferences {
    // Good, or the item's failure status (nothing is then gathered).
    StatusCode status;
    std::vector<ReferenceDescription> references;
    // The index among the node's references of the next one that passes the filters; none
    // when no more do.
    std::optional<std::size_t> next;
    // Where the budget ran out: the index of the first reference not looked at; none when the
    // node's references were looked at to their end or to `next`.
    std::optional<std::size_t> paused;
};

// The references of one node that pass the description's filters, in the node's order, from
// index `from` of its references on, at most `max_references` of them (0: all). Only those are
// gathered; the rest is left where `next` (or `paused`) points.
BrowsedReferences browse_references(const AddressSpace& space, const BrowseDescription& description,
                                    std::size_t from = 0, std::uint32_t max_references = 0);
// The same within `budget`, going on after `gathered` references that passed before.
BrowsedReferences browse_references(const AddressSpace& space, const BrowseDescription& description,
                                    std::size_t from, std::uint32_t max_references,
                                    WorkBudget& budget, std::uint32_t gathered = 0);

// One TranslateBrowsePaths path walked in parts. It holds only values (node ids and positions),
// so it goes on correctly after the address space's lock was let go, whatever changed meanwhile.
class PathWalk {
  public:
    // Walks on until the result is known or `budget` is spent; true once the result is known.
    // `path` is the same on every call. A path of more than `max_elements` elements is refused
    // with BadTooManyOperations before anything is walked.
    bool walk(const AddressSpace& space, const BrowsePath& path, std::size_t max_elements,
              WorkBudget& budget);
    // Once walked: Good with targets, or the path's failure status.
    StatusCode status() const { return status_; }
    // The nodes the path ends at (Good only).
    const std::vector<NodeId>& targets() const { return current_; }

  private:
    bool begun_ = false;
    StatusCode status_;
    std::size_t element_ = 0;      // the element being walked
    std::vector<NodeId> current_;  // the nodes it starts from
    std::size_t source_ = 0;       // the one being looked at
    std::size_t reference_ = 0;    // the position among that node's references
    std::vector<NodeId> next_;     // what the element reached so far, once each
    std::unordered_set<NodeId, NodeIdHash> reached_;
};

// A whole path at once.
BrowsePathResult translate_browse_path(const AddressSpace& space, const BrowsePath& path,
                                       std::size_t max_elements);
// What a path's result says about one of its targets: no part of the path is left to walk.
BrowsePathTarget path_target(const NodeId& node);

// True when a value of built-in type `value_type` may be stored in a variable declared with
// `data_type` (the type itself, a supertype, or a subtype of it such as an enumeration).
bool value_fits_data_type(const AddressSpace& space, const Variant& value, const NodeId& data_type);

}  // namespace uastack::server
