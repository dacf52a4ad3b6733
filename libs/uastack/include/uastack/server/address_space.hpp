#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "uastack/messages.hpp"
#include "uastack/types.hpp"

namespace uastack::server {

inline constexpr const char* kStandardNamespaceUri = "http://opcfoundation.org/UA/";

// Access-level bits of a variable.
namespace access {
inline constexpr std::uint8_t CurrentRead = 0x01;
inline constexpr std::uint8_t CurrentWrite = 0x02;
inline constexpr std::uint8_t HistoryRead = 0x04;
inline constexpr std::uint8_t HistoryWrite = 0x08;
}  // namespace access

// Namespace URIs by index: 0 is the standard namespace; a URI added twice keeps its first index.
class NamespaceTable {
  public:
    NamespaceTable();
    // Index of `uri`, appending it when it is new.
    std::uint16_t add(const std::string& uri);
    std::optional<std::uint16_t> index_of(const std::string& uri) const;
    const std::vector<std::string>& uris() const { return uris_; }

  private:
    std::vector<std::string> uris_;
};

// One reference as seen from the node that holds it.
struct Reference {
    NodeId reference_type;
    NodeId target;
    bool is_forward = true;
    bool operator==(const Reference&) const = default;
};

class Variable;

// A node of any node class with its common attributes and its references (forward and inverse).
class Node {
  public:
    virtual ~Node() = default;

    NodeClass node_class() const { return node_class_; }
    const NodeId& node_id() const { return node_id_; }
    const QualifiedName& browse_name() const { return browse_name_; }
    const LocalizedText& display_name() const { return display_name_; }
    const LocalizedText& description() const { return description_; }
    std::uint32_t write_mask() const { return write_mask_; }
    std::uint32_t user_write_mask() const { return user_write_mask_; }
    const std::vector<Reference>& references() const { return references_; }

    void set_description(LocalizedText text) { description_ = std::move(text); }
    void set_display_name(LocalizedText text) { display_name_ = std::move(text); }

    // This node as a Variable, or null for every other node class.
    const Variable* as_variable() const;
    Variable* as_variable();

  protected:
    Node(NodeClass node_class, NodeId node_id, QualifiedName browse_name,
         LocalizedText display_name);

  private:
    friend class AddressSpace;
    NodeClass node_class_;
    NodeId node_id_;
    QualifiedName browse_name_;
    LocalizedText display_name_;
    LocalizedText description_;
    std::uint32_t write_mask_ = 0;
    std::uint32_t user_write_mask_ = 0;
    std::vector<Reference> references_;
};

class Object : public Node {
  public:
    Object(NodeId node_id, QualifiedName browse_name, LocalizedText display_name,
           std::uint8_t event_notifier = 0);
    std::uint8_t event_notifier() const { return event_notifier_; }

  private:
    std::uint8_t event_notifier_;
};

class Variable : public Node {
  public:
    Variable(NodeId node_id, QualifiedName browse_name, LocalizedText display_name);

    // The value with its status and timestamps as last set.
    const DataValue& value() const { return value_; }
    const NodeId& data_type() const { return data_type_; }
    std::int32_t value_rank() const { return value_rank_; }
    const std::vector<std::uint32_t>& array_dimensions() const { return array_dimensions_; }
    std::uint8_t access_level() const { return access_level_; }
    std::uint8_t user_access_level() const { return user_access_level_; }
    double minimum_sampling_interval() const { return minimum_sampling_interval_; }
    bool historizing() const { return historizing_; }

    void set_value(DataValue value) { value_ = std::move(value); }
    // Stores `value` with status Good and source and server timestamps of now.
    void set_value(Variant value);
    void set_data_type(NodeId data_type) { data_type_ = std::move(data_type); }
    void set_value_rank(std::int32_t rank) { value_rank_ = rank; }
    void set_array_dimensions(std::vector<std::uint32_t> dims) {
        array_dimensions_ = std::move(dims);
    }
    void set_access_level(std::uint8_t level) { access_level_ = level; }
    void set_user_access_level(std::uint8_t level) { user_access_level_ = level; }
    void set_minimum_sampling_interval(double ms) { minimum_sampling_interval_ = ms; }
    void set_historizing(bool on) { historizing_ = on; }

  private:
    DataValue value_;
    NodeId data_type_;
    std::int32_t value_rank_ = -1;
    std::vector<std::uint32_t> array_dimensions_;
    std::uint8_t access_level_ = access::CurrentRead;
    std::uint8_t user_access_level_ = access::CurrentRead;
    double minimum_sampling_interval_ = 0.0;
    bool historizing_ = false;
};

class Method : public Node {
  public:
    Method(NodeId node_id, QualifiedName browse_name, LocalizedText display_name,
           bool executable = false);
    bool executable() const { return executable_; }

  private:
    bool executable_;
};

class ObjectType : public Node {
  public:
    ObjectType(NodeId node_id, QualifiedName browse_name, LocalizedText display_name,
               bool is_abstract = false);
    bool is_abstract() const { return is_abstract_; }

  private:
    bool is_abstract_;
};

class VariableType : public Node {
  public:
    VariableType(NodeId node_id, QualifiedName browse_name, LocalizedText display_name,
                 NodeId data_type, std::int32_t value_rank, bool is_abstract = false);
    const DataValue& value() const { return value_; }
    const NodeId& data_type() const { return data_type_; }
    std::int32_t value_rank() const { return value_rank_; }
    const std::vector<std::uint32_t>& array_dimensions() const { return array_dimensions_; }
    bool is_abstract() const { return is_abstract_; }
    void set_array_dimensions(std::vector<std::uint32_t> dims) {
        array_dimensions_ = std::move(dims);
    }

  private:
    DataValue value_;
    NodeId data_type_;
    std::int32_t value_rank_;
    std::vector<std::uint32_t> array_dimensions_;
    bool is_abstract_;
};

class ReferenceType : public Node {
  public:
    ReferenceType(NodeId node_id, QualifiedName browse_name, LocalizedText display_name,
                  bool is_abstract, bool symmetric, std::optional<LocalizedText> inverse_name);
    bool is_abstract() const { return is_abstract_; }
    bool symmetric() const { return symmetric_; }
    const std::optional<LocalizedText>& inverse_name() const { return inverse_name_; }

  private:
    bool is_abstract_;
    bool symmetric_;
    std::optional<LocalizedText> inverse_name_;
};

class DataType : public Node {
  public:
    DataType(NodeId node_id, QualifiedName browse_name, LocalizedText display_name,
             bool is_abstract = false);
    bool is_abstract() const { return is_abstract_; }

  private:
    bool is_abstract_;
};

class View : public Node {
  public:
    View(NodeId node_id, QualifiedName browse_name, LocalizedText display_name);
    bool contains_no_loops() const { return true; }
    std::uint8_t event_notifier() const { return 0; }
};

// Builds a Variable: `VariableBuilder(id, name, text).data_type(id::Double).value(0.0)
// .access_level(3).user_access_level(3).build()`. Defaults: data type BaseDataType, scalar,
// empty value, access levels CurrentRead.
class VariableBuilder {
  public:
    VariableBuilder(NodeId node_id, QualifiedName browse_name, LocalizedText display_name);
    VariableBuilder& data_type(NodeId data_type);
    VariableBuilder& value(Variant value);
    VariableBuilder& value_rank(std::int32_t rank);
    VariableBuilder& array_dimensions(std::vector<std::uint32_t> dims);
    VariableBuilder& access_level(std::uint8_t level);
    VariableBuilder& user_access_level(std::uint8_t level);
    VariableBuilder& minimum_sampling_interval(double ms);
    VariableBuilder& description(LocalizedText text);
    Variable build() const;

  private:
    Variable variable_;
};

struct NodeIdHash {
    std::size_t operator()(const NodeId& id) const;
};

// The in-memory nodes of a server. Not thread-safe by itself: share it as SharedAddressSpace.
class AddressSpace {
  public:
    AddressSpace();
    AddressSpace(const AddressSpace&) = delete;
    AddressSpace& operator=(const AddressSpace&) = delete;
    AddressSpace(AddressSpace&&) = default;
    AddressSpace& operator=(AddressSpace&&) = default;

    NamespaceTable& namespaces() { return namespaces_; }
    const NamespaceTable& namespaces() const { return namespaces_; }

    // Inserts a node; its own references are dropped (add them with insert_reference). A node
    // with the same id is replaced, keeping the references others hold to it. False for a null
    // node id.
    bool insert(std::unique_ptr<Node> node);
    bool insert_variable(Variable variable);
    // Adds source --reference_type--> target (and the inverse on the target when it is here).
    // False when the source is unknown or the reference exists already.
    bool insert_reference(const NodeId& source, const NodeId& reference_type, const NodeId& target);
    // Removes a node and every reference to or from it.
    bool remove(const NodeId& node_id);

    const Node* find(const NodeId& node_id) const;
    Node* find_mut(const NodeId& node_id);
    std::size_t size() const { return nodes_.size(); }

    // Good, BadNodeIdUnknown, or BadNodeClassInvalid when the node is not a variable.
    StatusCode set_variable_value(const NodeId& node_id, DataValue value);
    StatusCode set_variable_value(const NodeId& node_id, Variant value);
    // The variable's value; a DataValue holding only a bad status when it cannot be read.
    DataValue read_value(const NodeId& node_id) const;

    // True when `type` is `base` or one of its subtypes (HasSubtype, any depth).
    bool is_subtype_of(const NodeId& type, const NodeId& base) const;

  private:
    NamespaceTable namespaces_;
    std::unordered_map<NodeId, std::unique_ptr<Node>, NodeIdHash> nodes_;
    // Inverse halves of references whose target is not (yet) inserted.
    std::unordered_map<NodeId, std::vector<Reference>, NodeIdHash> pending_inverse_;
};

// A blocking read-write lock whose readers and writers take turns: a reader that finds a writer
// in or waiting waits for that one writer, then enters with every reader waiting (even before
// writers queued meanwhile); writers enter one at a time in their order of arrival, each once the
// readers inside have left. So neither a stream of readers nor one of writers keeps the other
// side out for more than one turn of the other side.
// A thread must not take it for reading twice: a writer waiting between the two would hold it.
class PhaseFairSharedMutex {
  public:
    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();
    // Whether a writer waits for the readers to leave (a hint: it may change at once).
    bool writer_waiting() const { return writers_queued_.load(std::memory_order_relaxed) > 0; }
    // Threads waiting now (tests and diagnostics).
    std::size_t readers_waiting() const;
    std::size_t writers_waiting() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable readers_may_enter_;
    std::condition_variable writers_may_enter_;
    std::size_t readers_ = 0;  // inside
    std::size_t readers_waiting_ = 0;
    // Moves on at each writer's end, letting the readers waiting for it in.
    std::uint64_t reader_turn_ = 0;
    bool writing_ = false;
    // Writers' tickets in order of arrival: the one served is next in.
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    std::atomic<std::size_t> writers_queued_{0};
};

// An address space behind a blocking read-write lock; it is shared by the server's tasks and the
// application. Guards give `->` access and hold the lock until they are destroyed. Never wait on
// anything asynchronous while holding one.
class LockedAddressSpace {
  public:
    class ReadGuard {
      public:
        const AddressSpace* operator->() const { return space_; }
        const AddressSpace& operator*() const { return *space_; }

        // Between two items of a long service: lets a waiting writer in before going on, so a
        // peer's long request holds the writers up for one item at a time, not for all of it.
        // Nothing found before may be used after (a writer may have changed or removed it).
        void let_writer_in();

      private:
        friend class LockedAddressSpace;
        ReadGuard(std::shared_lock<PhaseFairSharedMutex> lock, const AddressSpace* space)
            : lock_(std::move(lock)), space_(space) {}
        std::shared_lock<PhaseFairSharedMutex> lock_;
        const AddressSpace* space_;
    };
    class WriteGuard {
      public:
        AddressSpace* operator->() const { return space_; }
        AddressSpace& operator*() const { return *space_; }

      private:
        friend class LockedAddressSpace;
        WriteGuard(std::unique_lock<PhaseFairSharedMutex> lock, AddressSpace* space)
            : lock_(std::move(lock)), space_(space) {}
        std::unique_lock<PhaseFairSharedMutex> lock_;
        AddressSpace* space_;
    };

    explicit LockedAddressSpace(AddressSpace space = AddressSpace()) : space_(std::move(space)) {}

    ReadGuard read() const;
    WriteGuard write();
    std::optional<ReadGuard> try_read() const;
    std::optional<WriteGuard> try_write();
    // Writers waiting for their turn now (tests and diagnostics).
    std::size_t writers_waiting() const { return mutex_.writers_waiting(); }

  private:
    mutable PhaseFairSharedMutex mutex_;
    AddressSpace space_;
};

using SharedAddressSpace = std::shared_ptr<LockedAddressSpace>;

}  // namespace uastack::server
