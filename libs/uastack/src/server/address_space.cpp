/*
 * Holds a server's node graph: a namespace URI table, the node classes built on Node, a builder
 * for Variable, and AddressSpace, which owns nodes keyed by NodeId and keeps their references
 * two-sided. Every reference added is stored forward on its source and inverse on its target. When
 * the target is not present yet, the inverse half waits in pending_inverse_ and is attached when
 * that node is inserted. Removing a node strips the references its neighbours hold back to it.
 * LockedAddressSpace hands out read and write guards under a phase-fair reader-writer lock:
 * writers are served in ticket order, and the readers that queued behind a writer are let in as
 * one batch before the next writer.
 */
#include "uastack/server/address_space.hpp"

#include <algorithm>

#include "uastack/node_ids.hpp"
#include "uastack/status_codes.hpp"

namespace uastack::server {

// Index 0 always holds the standard namespace URI, so added URIs start at 1.
NamespaceTable::NamespaceTable() : uris_{kStandardNamespaceUri} {}

// Adding a URI that is already present returns its existing index instead of a second entry.
std::uint16_t NamespaceTable::add(const std::string& uri) {
    if (auto existing = index_of(uri)) {
        return *existing;
    }
    uris_.push_back(uri);
    return static_cast<std::uint16_t>(uris_.size() - 1);
}

std::optional<std::uint16_t> NamespaceTable::index_of(const std::string& uri) const {
    auto it = std::find(uris_.begin(), uris_.end(), uri);
    if (it == uris_.end()) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(it - uris_.begin());
}

Node::Node(NodeClass node_class, NodeId node_id, QualifiedName browse_name,
           LocalizedText display_name)
    : node_class_(node_class),
      node_id_(std::move(node_id)),
      browse_name_(std::move(browse_name)),
      display_name_(std::move(display_name)) {}

// The cast is sound only because the Variable constructor is the one that sets
// NodeClass::Variable; the node class is used as the type tag.
const Variable* Node::as_variable() const {
    return node_class_ == NodeClass::Variable ? static_cast<const Variable*>(this) : nullptr;
}

Variable* Node::as_variable() {
    return node_class_ == NodeClass::Variable ? static_cast<Variable*>(this) : nullptr;
}

Object::Object(NodeId node_id, QualifiedName browse_name, LocalizedText display_name,
               std::uint8_t event_notifier)
    : Node(NodeClass::Object, std::move(node_id), std::move(browse_name), std::move(display_name)),
      event_notifier_(event_notifier) {}

// The data type stays BaseDataType until set_data_type is called, for example through
// VariableBuilder::data_type.
Variable::Variable(NodeId node_id, QualifiedName browse_name, LocalizedText display_name)
    : Node(NodeClass::Variable, std::move(node_id), std::move(browse_name),
           std::move(display_name)),
      data_type_(NodeId::numeric(id::BaseDataType)) {}

// A bare value is stamped Good, with one clock reading used for both the source and the server
// timestamp.
void Variable::set_value(Variant value) {
    DataValue data(std::move(value));
    data.status = StatusCode(status::Good);
    auto now = DateTime::now();
    data.source_timestamp = now;
    data.server_timestamp = now;
    value_ = std::move(data);
}

Method::Method(NodeId node_id, QualifiedName browse_name, LocalizedText display_name,
               bool executable)
    : Node(NodeClass::Method, std::move(node_id), std::move(browse_name), std::move(display_name)),
      executable_(executable) {}

ObjectType::ObjectType(NodeId node_id, QualifiedName browse_name, LocalizedText display_name,
                       bool is_abstract)
    : Node(NodeClass::ObjectType, std::move(node_id), std::move(browse_name),
           std::move(display_name)),
      is_abstract_(is_abstract) {}

VariableType::VariableType(NodeId node_id, QualifiedName browse_name, LocalizedText display_name,
                           NodeId data_type, std::int32_t value_rank, bool is_abstract)
    : Node(NodeClass::VariableType, std::move(node_id), std::move(browse_name),
           std::move(display_name)),
      data_type_(std::move(data_type)),
      value_rank_(value_rank),
      is_abstract_(is_abstract) {}

ReferenceType::ReferenceType(NodeId node_id, QualifiedName browse_name, LocalizedText display_name,
                             bool is_abstract, bool symmetric,
                             std::optional<LocalizedText> inverse_name)
    : Node(NodeClass::ReferenceType, std::move(node_id), std::move(browse_name),
           std::move(display_name)),
      is_abstract_(is_abstract),
      symmetric_(symmetric),
      inverse_name_(std::move(inverse_name)) {}

DataType::DataType(NodeId node_id, QualifiedName browse_name, LocalizedText display_name,
                   bool is_abstract)
    : Node(NodeClass::DataType, std::move(node_id), std::move(browse_name),
           std::move(display_name)),
      is_abstract_(is_abstract) {}

View::View(NodeId node_id, QualifiedName browse_name, LocalizedText display_name)
    : Node(NodeClass::View, std::move(node_id), std::move(browse_name), std::move(display_name)) {}

VariableBuilder::VariableBuilder(NodeId node_id, QualifiedName browse_name,
                                 LocalizedText display_name)
    : variable_(std::move(node_id), std::move(browse_name), std::move(display_name)) {}

VariableBuilder& VariableBuilder::data_type(NodeId data_type) {
    variable_.set_data_type(std::move(data_type));
    return *this;
}

VariableBuilder& VariableBuilder::value(Variant value) {
    variable_.set_value(std::move(value));
    return *this;
}

VariableBuilder& VariableBuilder::value_rank(std::int32_t rank) {
    variable_.set_value_rank(rank);
    return *this;
}

VariableBuilder& VariableBuilder::array_dimensions(std::vector<std::uint32_t> dims) {
    variable_.set_array_dimensions(std::move(dims));
    return *this;
}

VariableBuilder& VariableBuilder::access_level(std::uint8_t level) {
    variable_.set_access_level(level);
    return *this;
}

VariableBuilder& VariableBuilder::user_access_level(std::uint8_t level) {
    variable_.set_user_access_level(level);
    return *this;
}

VariableBuilder& VariableBuilder::minimum_sampling_interval(double ms) {
    variable_.set_minimum_sampling_interval(ms);
    return *this;
}

VariableBuilder& VariableBuilder::description(LocalizedText text) {
    variable_.set_description(std::move(text));
    return *this;
}

// Returns a copy, so the same builder can go on to produce further variables.
Variable VariableBuilder::build() const {
    return variable_;
}

std::size_t NodeIdHash::operator()(const NodeId& id) const {
    return std::hash<NodeId>{}(id);
}

AddressSpace::AddressSpace() = default;

// Rejects a null pointer or a null NodeId. Inserting an id that already exists replaces the node
// but keeps its references; a new id picks up any inverse references that were waiting for it.
bool AddressSpace::insert(std::unique_ptr<Node> node) {
    if (!node || node->node_id().is_null()) {
        return false;
    }
    // References are only added through insert_reference, which keeps both ends paired; whatever
    // list the incoming node carries is dropped so no one-sided link gets in.
    node->references_.clear();
    auto it = nodes_.find(node->node_id());
    if (it != nodes_.end()) {
        // Keep the references others hold to (and this node holds from) the old node.
        node->references_ = std::move(it->second->references_);
        it->second = std::move(node);
        return true;
    }
    if (auto pending = pending_inverse_.find(node->node_id()); pending != pending_inverse_.end()) {
        node->references_ = std::move(pending->second);
        pending_inverse_.erase(pending);
    }
    // The key is copied before the emplace, because node_id() reads through the pointer that is
    // moved into the map in the same call.
    NodeId key = node->node_id();
    nodes_.emplace(std::move(key), std::move(node));
    return true;
}

bool AddressSpace::insert_variable(Variable variable) {
    return insert(std::make_unique<Variable>(std::move(variable)));
}

// The source must exist, but the target need not. A second identical forward reference (same type,
// target and direction) is refused with false, which also keeps its inverse from being added
// twice.
bool AddressSpace::insert_reference(const NodeId& source, const NodeId& reference_type,
                                    const NodeId& target) {
    auto source_it = nodes_.find(source);
    if (source_it == nodes_.end()) {
        return false;
    }
    Reference forward{reference_type, target, true};
    auto& refs = source_it->second->references_;
    if (std::find(refs.begin(), refs.end(), forward) != refs.end()) {
        return false;
    }
    refs.push_back(std::move(forward));
    if (auto target_it = nodes_.find(target); target_it != nodes_.end()) {
        target_it->second->references_.push_back(Reference{reference_type, source, false});
    } else {
        pending_inverse_[target].push_back(Reference{reference_type, source, false});
    }
    return true;
}

// For each reference of the removed node, every reference in the other node that targets the
// removed node is erased, whatever its type or direction. other != it skips self-references, and
// targets not yet inserted are cleaned from their pending lists instead.
bool AddressSpace::remove(const NodeId& node_id) {
    auto it = nodes_.find(node_id);
    if (it == nodes_.end()) {
        return false;
    }
    for (const auto& ref : it->second->references_) {
        if (auto other = nodes_.find(ref.target); other != nodes_.end() && other != it) {
            auto& other_refs = other->second->references_;
            std::erase_if(other_refs, [&](const Reference& r) { return r.target == node_id; });
        } else if (auto pending = pending_inverse_.find(ref.target);
                   pending != pending_inverse_.end()) {
            std::erase_if(pending->second, [&](const Reference& r) { return r.target == node_id; });
        }
    }
    nodes_.erase(it);
    return true;
}

const Node* AddressSpace::find(const NodeId& node_id) const {
    auto it = nodes_.find(node_id);
    return it == nodes_.end() ? nullptr : it->second.get();
}

Node* AddressSpace::find_mut(const NodeId& node_id) {
    auto it = nodes_.find(node_id);
    return it == nodes_.end() ? nullptr : it->second.get();
}

// The DataValue is handed to Variable's DataValue overload as given; the Variant overload below
// goes through set_value(Variant) and is stamped Good with the current time.
StatusCode AddressSpace::set_variable_value(const NodeId& node_id, DataValue value) {
    Node* node = find_mut(node_id);
    if (node == nullptr) {
        return status::BadNodeIdUnknown;
    }
    Variable* variable = node->as_variable();
    if (variable == nullptr) {
        return status::BadNodeClassInvalid;
    }
    variable->set_value(std::move(value));
    return status::Good;
}

StatusCode AddressSpace::set_variable_value(const NodeId& node_id, Variant value) {
    Node* node = find_mut(node_id);
    if (node == nullptr) {
        return status::BadNodeIdUnknown;
    }
    Variable* variable = node->as_variable();
    if (variable == nullptr) {
        return status::BadNodeClassInvalid;
    }
    variable->set_value(std::move(value));
    return status::Good;
}

// Failures come back as the status inside the DataValue rather than separately; a node that is not
// a Variable gives BadAttributeIdInvalid.
DataValue AddressSpace::read_value(const NodeId& node_id) const {
    DataValue result;
    const Node* node = find(node_id);
    if (node == nullptr) {
        result.status = StatusCode(status::BadNodeIdUnknown);
        return result;
    }
    const Variable* variable = node->as_variable();
    if (variable == nullptr) {
        result.status = StatusCode(status::BadAttributeIdInvalid);
        return result;
    }
    return variable->value();
}

// Each step follows the first inverse HasSubtype reference it finds. type == base is true at depth
// 0, and a chain T to P to base is true at depth 2. A node with no such reference, or an id
// missing from the space, ends the walk with false, as do 64 steps without reaching base.
bool AddressSpace::is_subtype_of(const NodeId& type, const NodeId& base) const {
    // Walk up the inverse HasSubtype references; the depth bound guards against cycles that a
    // careless insert could make.
    const NodeId has_subtype = NodeId::numeric(id::HasSubtype);
    NodeId current = type;
    for (int depth = 0; depth < 64; ++depth) {
        if (current == base) {
            return true;
        }
        const Node* node = find(current);
        if (node == nullptr) {
            return false;
        }
        const NodeId* parent = nullptr;
        for (const auto& ref : node->references()) {
            if (!ref.is_forward && ref.reference_type == has_subtype) {
                parent = &ref.target;
                break;
            }
        }
        if (parent == nullptr) {
            return false;
        }
        current = *parent;
    }
    return false;
}

// Each writer draws a ticket and waits until that ticket is served, no writer holds the lock and
// no reader is inside. While it waits it is counted in writers_queued_, which writers_waiting
// reports.
void PhaseFairSharedMutex::lock() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    writers_queued_.fetch_add(1, std::memory_order_relaxed);
    writers_may_enter_.wait(lock, [&] { return serving_ == ticket && !writing_ && readers_ == 0; });
    writers_queued_.fetch_sub(1, std::memory_order_relaxed);
    writing_ = true;
}

// Succeeds only when nobody holds the lock and no writer waits for it, so the ticket taken here is
// the one currently being served.
bool PhaseFairSharedMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (writing_ || readers_ > 0 || writer_waiting()) {
        return false;
    }
    ++next_ticket_;  // served now: unlock() moves on to the next
    writing_ = true;
    return true;
}

// The readers that queued during this writer are counted into readers_ before the mutex is
// released, so the next writer's readers_ == 0 check waits for that whole batch. The wake-ups are
// sent after the mutex is released.
void PhaseFairSharedMutex::unlock() {
    {
        std::lock_guard lock(mutex_);
        writing_ = false;
        ++serving_;
        // The readers that waited for this writer go before the next one.
        if (readers_waiting_ > 0) {
            readers_ += readers_waiting_;
            readers_waiting_ = 0;
            ++reader_turn_;
        }
    }
    readers_may_enter_.notify_all();
    writers_may_enter_.notify_all();
}

// A reader enters at once only when no writer holds the lock or waits for it. Otherwise it waits
// for reader_turn_ to change and does not raise readers_ itself, because the unlocking writer has
// already counted it in.
void PhaseFairSharedMutex::lock_shared() {
    std::unique_lock lock(mutex_);
    if (!writing_ && !writer_waiting()) {
        ++readers_;
        return;
    }
    ++readers_waiting_;
    const std::uint64_t turn = reader_turn_;
    // Counted among the readers inside by the writer that ends the turn.
    readers_may_enter_.wait(lock, [&] { return reader_turn_ != turn; });
}

// Fails rather than queue whenever a writer holds the lock or waits for it.
bool PhaseFairSharedMutex::try_lock_shared() {
    std::lock_guard lock(mutex_);
    if (writing_ || writer_waiting()) {
        return false;
    }
    ++readers_;
    return true;
}

// Only the last reader out wakes the writers; any earlier wake-up would find readers_ above zero.
void PhaseFairSharedMutex::unlock_shared() {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        last = --readers_ == 0;
    }
    if (last) {
        writers_may_enter_.notify_all();
    }
}

std::size_t PhaseFairSharedMutex::readers_waiting() const {
    std::lock_guard lock(mutex_);
    return readers_waiting_;
}

// A relaxed load, so the count is a snapshot that may already be out of date when it is used.
std::size_t PhaseFairSharedMutex::writers_waiting() const {
    return writers_queued_.load(std::memory_order_relaxed);
}

// A long read can yield here: if a writer waits, the shared lock is dropped and taken again, and
// since lock_shared queues behind a waiting writer, that writer goes first. Any node pointer taken
// from the space before this call may be gone after it.
void LockedAddressSpace::ReadGuard::let_writer_in() {
    if (lock_.mutex()->writer_waiting()) {
        lock_.unlock();
        lock_.lock();
    }
}

LockedAddressSpace::ReadGuard LockedAddressSpace::read() const {
    return ReadGuard(std::shared_lock<PhaseFairSharedMutex>(mutex_), &space_);
}

LockedAddressSpace::WriteGuard LockedAddressSpace::write() {
    return WriteGuard(std::unique_lock<PhaseFairSharedMutex>(mutex_), &space_);
}

// Returns nullopt instead of blocking when a writer holds the lock or is waiting for it.
std::optional<LockedAddressSpace::ReadGuard> LockedAddressSpace::try_read() const {
    std::shared_lock<PhaseFairSharedMutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return std::nullopt;
    }
    return ReadGuard(std::move(lock), &space_);
}

// Returns nullopt when any reader or writer holds the lock or a writer waits for it.
std::optional<LockedAddressSpace::WriteGuard> LockedAddressSpace::try_write() {
    std::unique_lock<PhaseFairSharedMutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return std::nullopt;
    }
    return WriteGuard(std::move(lock), &space_);
}

}  // namespace uastack::server
