#pragma once

// The address-space services: Read, Write, Browse, TranslateBrowsePathsToNodeIds. They work on
// an address space the caller has locked and know nothing of sessions or connections.

#include <cstddef>
#include <cstdint>
#include <optional>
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

struct BrowsedReferences {
    // Good, or the item's failure status (nothing is then gathered).
    StatusCode status;
    std::vector<ReferenceDescription> references;
    // The index among the node's references of the next one that passes the filters; none
    // when no more do.
    std::optional<std::size_t> next;
};

// The references of one node that pass the description's filters, in the node's order, from
// index `from` of its references on, at most `max_references` of them (0: all). Only those are
// gathered; the rest is left where `next` points.
BrowsedReferences browse_references(const AddressSpace& space, const BrowseDescription& description,
                                    std::size_t from = 0, std::uint32_t max_references = 0);

BrowsePathResult translate_browse_path(const AddressSpace& space, const BrowsePath& path);

// True when a value of built-in type `value_type` may be stored in a variable declared with
// `data_type` (the type itself, a supertype, or a subtype of it such as an enumeration).
bool value_fits_data_type(const AddressSpace& space, const Variant& value, const NodeId& data_type);

}  // namespace uastack::server
