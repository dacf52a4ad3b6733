#pragma once

// The state of one built server shared by its handle, its run task and its connections.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "attribute_services.hpp"
#include "connection_slots.hpp"
#include "limit_log.hpp"
#include "ns0.hpp"
#include "peer_memory.hpp"
#include "runtime/one_shot.hpp"
#include "uastack/encoding/binary.hpp"
#include "uastack/messages.hpp"
#include "uastack/server/server.hpp"

namespace uastack::server::detail {

using SteadyClock = std::chrono::steady_clock;

// What a request knows of the secure channel it came in on.
struct ChannelContext {
    std::uint32_t channel_id = 0;
    std::string_view endpoint_url;  // from the client's Hello
    bool own_client = false;        // one of the application's own clients
    // The largest answer body the channel can carry; 0: only the server's own maximum holds.
    std::size_t max_answer_size = 0;
};

// Where a paged Browse of one node goes on. It holds the position, not the references after
// it: those are gathered when they are asked for (a change of the node in between shows).
struct ContinuationPoint {
    BrowseDescription description;
    std::size_t next = 0;  // index among the node's references
    std::uint32_t max_references = 0;
};

struct SessionEntry {
    // Guards the continuation points while a request of this session runs.
    std::mutex mutex;
    NodeId session_id;
    NodeId authentication_token;
    std::string name;
    std::uint32_t channel_id = 0;
    std::size_t endpoint_index = 0;
    std::chrono::milliseconds timeout{0};
    SteadyClock::time_point created;
    SteadyClock::time_point last_activity;
    bool activated = false;
    // On a channel of the application's own client: never closed to make room.
    bool own_client = false;
    // By the continuation point's bytes.
    std::unordered_map<std::string, ContinuationPoint> continuation_points;
    std::uint64_t next_continuation_point = 1;
};

// What a service handler gets besides its request: the channel, and the session for the
// services that need one (its mutex is held while the handler runs).
struct ServiceCall {
    const ChannelContext& channel;
    SessionEntry* session = nullptr;
};

class ServerState;

// A long request's step ends once it did this much work (attribute_services.hpp's units, bytes
// encoded counted by kBytesPerWorkUnit), and the thread goes to another connection before the
// next; the address space's lock is held for one step at a time. On a release build a step of
// the worst shapes takes some 25-500 us (bench_uastack_server_steps in bench/uastack_server).
inline constexpr std::size_t kStepWork = 4 * 1024;
inline constexpr std::size_t kBytesPerWorkUnit = 4;
// What an item costs besides the references it looks at and the bytes it encodes.
inline constexpr std::size_t kReadItemWork = 8;
inline constexpr std::size_t kWriteItemWork = 32;

// A Read, Browse, BrowseNext, TranslateBrowsePaths or Write answered in slices. Each result is
// encoded as it is made and appended to the body the connection sends from: the connection takes
// the full chunks away between slices, so an answer holds about one chunk whatever its size. The
// address space's lock (the write lock for a Write) and the session's mutex are held for one
// slice at a time; an item larger than a slice (a long path, a node with many references) goes
// on in the next one.
class AnswerJob {
  public:
    enum class Kind { Read, Browse, BrowseNext, Translate, Write };
    AnswerJob(ServerState& state, std::shared_ptr<SessionEntry> session, std::size_t max_body,
              AnyMessage request);
    // Drops the continuation points of an answer that never went out.
    ~AnswerJob();
    AnswerJob(const AnswerJob&) = delete;
    AnswerJob& operator=(const AnswerJob&) = delete;

    // Works one slice, appending its results to `body` (the answer's bytes not yet sent: the
    // caller removes what it sent, the job only appends). The slice ends early once `body` holds
    // `fill` bytes, a chunk's worth that the caller sends before the next slice. True once the
    // answer's last byte is appended, or once the job refused the answer (refusal() tells why).
    bool step(std::vector<std::uint8_t>& body, std::size_t fill = SIZE_MAX);
    // Good, or why the job gave its answer up (BadResponseTooLarge: more than the channel
    // carries); the bytes appended then are to be dropped.
    StatusCode refusal() const { return refusal_; }
    // The bytes of the answer encoded so far.
    std::size_t encoded() const { return encoded_; }
    // The answer went out (`sent`: the continuation points it used are released) or was
    // replaced by a fault or aborted after all (the client keeps its place; the new points are
    // dropped).
    void finish(bool sent);
    const RequestHeader& request_header() const { return header_; }
    // The work of the last step, and the most one step did (tests and diagnostics).
    std::size_t last_step_work() const { return last_step_work_; }
    std::size_t largest_step_work() const { return largest_step_work_; }

  private:
    // The address space as one step holds it: read, or written for a Write.
    class SpaceTurn {
      public:
        explicit SpaceTurn(LockedAddressSpace& space, bool write);
        const AddressSpace& view() const;
        AddressSpace& change() const { return **write_; }
        // Between two items: lets a waiting writer in (a read turn).
        void between_items();

      private:
        std::optional<LockedAddressSpace::ReadGuard> read_;
        std::optional<LockedAddressSpace::WriteGuard> write_;
    };
    // An item that takes more than one slice: where its walk stands, and what it made so far.
    struct ItemInProgress {
        // Out of line: a nested class's member initialisers are not usable inside the class
        // that holds it, and clang then takes it for not default-constructible.
        ItemInProgress();
        PathWalk path;
        std::size_t targets_encoded = 0;
        bool targets_begun = false;
        std::optional<ContinuationPoint> point;  // the BrowseNext page being gathered
        bool browse_begun = false;
        std::size_t position = 0;              // among the browsed node's references
        std::uint32_t gathered = 0;            // references that passed so far
        std::vector<std::uint8_t> references;  // those references, encoded
    };
    enum class ItemEnd { Done, Paused, TooLarge };

    bool refuse(StatusCode code);
    ItemEnd encode_item(const SpaceTurn& space, std::size_t index, BinaryWriter& writer,
                        WorkBudget& budget);
    ItemEnd encode_browse(const AddressSpace& space, const BrowseDescription& description,
                          std::size_t from, std::uint32_t max_references, std::size_t releasing,
                          BinaryWriter& writer, WorkBudget& budget);
    ItemEnd encode_path(const AddressSpace& space, const BrowsePath& path, BinaryWriter& writer,
                        WorkBudget& budget);

    ServerState& state_;
    std::shared_ptr<SessionEntry> session_;
    std::size_t max_body_;
    AnyMessage request_;
    Kind kind_;
    RequestHeader header_;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    bool begun_ = false;
    StatusCode refusal_;
    std::size_t encoded_ = 0;
    bool finished_ = false;
    std::optional<ItemInProgress> item_;
    std::size_t last_step_work_ = 0;
    std::size_t largest_step_work_ = 0;
    // Continuation points this answer made (dropped when it is not sent), and those it used
    // (released only once it is).
    std::vector<std::string> created_;
    std::unordered_set<std::string> used_;
};

// What a request gets at first: its whole answer, or the job that builds it.
struct Answer {
    AnyMessage message;
    std::unique_ptr<AnswerJob> job;
};

// The index of request type T among AnyMessage's alternatives.
template <class T, class Variant = AnyMessage>
inline constexpr std::size_t message_index = 0;
template <class T, class... Types>
inline constexpr std::size_t message_index<T, std::variant<Types...>> = [] {
    constexpr bool same[] = {std::is_same_v<T, Types>...};
    std::size_t index = 0;
    while (index < sizeof...(Types) && !same[index]) {
        ++index;
    }
    return index;
}();

struct ServiceTable;

class ServerState {
  public:
    ServerState(ServerSettings settings, SharedAddressSpace space, ServerDescription description);

    const ServerSettings& settings() const { return settings_; }
    const SharedAddressSpace& address_space() const { return space_; }
    const ServerDescription& description() const { return description_; }

    // Node managers, filled by build.
    std::shared_ptr<CoreNodeManager> core_node_manager;
    std::vector<std::shared_ptr<SimpleNodeManager>> simple_node_managers;

    // The port the endpoint URLs carry: the listener's once it runs, the configured one before.
    void set_bound_port(std::uint16_t port) { bound_port_ = port; }
    std::string endpoint_url(const EndpointSettings& endpoint) const;
    std::vector<EndpointDescription> endpoint_descriptions() const;
    ApplicationDescription application_description() const;

    // Begins to answer one decoded request: the response or a ServiceFault at once, or a job
    // that builds it in slices.
    Answer start(const ChannelContext& channel, AnyMessage request);
    // Answers one request whole, jobs worked to the end (tests); `after_step` sees the job after
    // each of its steps, with the address space's lock let go.
    AnyMessage handle(const ChannelContext& channel, const AnyMessage& request,
                      const std::function<void(const AnswerJob&)>& after_step = {});
    // Forgets the sessions of a closed channel's activation (they stay until they time out, so
    // a client may re-activate on a new channel).
    void channel_closed(std::uint32_t channel_id);
    // Drops sessions whose time-out has passed; returns how many.
    std::size_t expire_sessions(SteadyClock::time_point now);
    std::size_t session_count() const;
    // Whether the secure channel `channel_id` holds an activated session that has not timed out.
    bool channel_in_session(std::uint32_t channel_id) const;

    std::uint32_t next_channel_id() { return next_channel_id_++; }
    std::uint32_t next_token_id() { return next_token_id_++; }

    // Cancellation: the flag, and hooks that close the listener and the connections.
    bool is_cancelled() const { return cancelled_.load(); }
    void cancel();
    // Registers `hook` to run on cancel (at once when already cancelled); the returned id
    // removes it again.
    std::uint64_t on_cancel(std::function<void()> hook);
    void remove_cancel_hook(std::uint64_t id);
    // The listener: taken by run(), and closed (the port free again) after cancel or an end of
    // serving; stop() waits for the second.
    std::atomic<bool> listener_taken{false};
    runtime::OneShot<bool> listener_closed;

    // Every connection, the own clients' included; only the outside ones take a slot.
    std::atomic<std::size_t> connection_count{0};
    ConnectionSlots connection_slots;
    LimitLog limit_log;
    // What the connections hold for their peers, within limits.max_peer_memory.
    PeerMemory peer_memory;

    // The most answer bytes one connection has held unsent at once (for tests and diagnostics).
    void note_unsent_answers(std::size_t bytes) {
        auto seen = largest_unsent_answers_.load();
        while (bytes > seen && !largest_unsent_answers_.compare_exchange_weak(seen, bytes)) {
        }
    }
    std::size_t largest_unsent_answers() const { return largest_unsent_answers_.load(); }

  private:
    friend struct ServiceTable;
    friend class AnswerJob;
    // The services, each listed once in the table in server_state.cpp.
    AnyMessage get_endpoints(const ServiceCall& call, const GetEndpointsRequest& request);
    AnyMessage find_servers(const ServiceCall& call, const FindServersRequest& request);
    AnyMessage create_session(const ServiceCall& call, const CreateSessionRequest& request);
    AnyMessage activate_session(const ServiceCall& call, const ActivateSessionRequest& request);
    AnyMessage close_session(const ServiceCall& call, const CloseSessionRequest& request);
    AnyMessage cancel_requests(const ServiceCall& call, const CancelRequest& request);
    AnyMessage register_nodes(const ServiceCall& call, const RegisterNodesRequest& request);
    AnyMessage unregister_nodes(const ServiceCall& call, const UnregisterNodesRequest& request);
    // Read, Browse, BrowseNext, TranslateBrowsePaths and Write are answered by an AnswerJob.

    // With the table full: closes the session without a channel that has been idle the longest
    // (its client is gone, or comes back on a new channel too late to keep it); false when every
    // session has a channel. Called with sessions_mutex_ held.
    bool close_orphaned_session(SteadyClock::time_point now);
    // With the table full and no orphan: closes the least recently used session of the outside
    // channel holding the most, if it holds more than limits.sessions_kept_per_channel; false
    // when none does. Called with sessions_mutex_ held.
    bool close_crowded_session(SteadyClock::time_point now);
    // Whether `session` is past its time-out, or was not activated in time.
    bool timed_out(const SessionEntry& session, SteadyClock::time_point now) const;
    StatusCode check_identity(const EndpointSettings& endpoint, const ExtensionObject& token) const;
    // The largest answer body `channel` carries.
    std::size_t max_answer_body(const ChannelContext& channel) const;
    // The checks a long request passes before its job begins: Good, or the fault's status.
    StatusCode check_long_request(const AnyMessage& request);
    // A continuation point of `session` where a Browse of `description` goes on at reference
    // `next`; none when the session holds its limit (`releasing` points go once the answer is
    // out, and do not count against it).
    std::optional<ByteString> make_continuation_point(SessionEntry& session,
                                                      const BrowseDescription& description,
                                                      std::size_t next,
                                                      std::uint32_t max_references,
                                                      std::size_t releasing);

    ServerSettings settings_;
    SharedAddressSpace space_;
    ServerDescription description_;
    std::atomic<std::uint16_t> bound_port_;
    std::atomic<std::uint32_t> next_channel_id_{1};
    std::atomic<std::uint32_t> next_token_id_{1};

    mutable std::mutex sessions_mutex_;
    std::unordered_map<NodeId, std::shared_ptr<SessionEntry>, NodeIdHash>
        sessions_;  // by authentication token

    std::atomic<std::size_t> largest_unsent_answers_{0};
    std::atomic<bool> cancelled_{false};
    std::mutex hooks_mutex_;
    std::map<std::uint64_t, std::function<void()>> cancel_hooks_;
    std::uint64_t next_hook_id_ = 1;
};

// Checks `settings` and prepares the address space (namespace 0 and the node managers' namespaces)
// and the state; nothing is bound or started.
runtime::Result<std::shared_ptr<ServerState>, std::string> build_state(ServerSettings settings);

// A ServiceFault answering `request` with `result`, stamped now.
ServiceFault fault(const RequestHeader& request, StatusCode result);
// The request header of a decoded request; null for a message that has none.
const RequestHeader* header_of(const AnyMessage& message);

}  // namespace uastack::server::detail
