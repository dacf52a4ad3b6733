// libFuzzer target: whole message sequences on one server connection, without sockets. The
// input is a script (connection_script.hpp): a proper handshake as far as it asks (Hello,
// OpenSecureChannel, CreateSession, ActivateSession), then Read, Browse, BrowseNext, Write and
// the other services with contents from the input, bytes flipped in encoded requests, raw bytes
// and raw bodies, channel renewal and close, and time passing. Everything the server sends must
// be well-formed: a reply we cannot read back aborts, as does any crash, leak or hang.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection_machine.hpp"
#include "connection_script.hpp"
#include "ns0_table.hpp"
#include "server_state.hpp"
#include "uastack/encoding/message_codec.hpp"
#include "uastack/node_ids.hpp"

namespace {

using namespace uastack;
using namespace uastack::transport;
using server::detail::ConnectionMachine;
using server::detail::ServerState;
namespace fz = uastack::fuzz;

// The URL that the Hello, CreateSession and GetEndpoints carry. No socket is opened: every byte
// goes straight into the ConnectionMachine through feed.
constexpr const char* kEndpointUrl = "opc.tcp://localhost:4840/";
// The one user added to the server settings. identity_token sends this name with either the
// matching password or the text "wrong".
constexpr const char* kUser = "operator";
constexpr const char* kPassword = "s3cret";
// Every test variable gets these access bits except Reactor.Level, which is read-only. Writes can
// therefore hit both writable and read-only nodes.
constexpr std::uint8_t kReadWrite = server::access::CurrentRead | server::access::CurrentWrite;

// Aborting instead of returning makes libFuzzer count the input as a crash. That is how a reply
// that cannot be read back gets reported.
[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "server_connection: %s\n", what);
    std::abort();
}

// A server like the built-in one: one endpoint without security, and a handful of variables of
// different types below the Objects folder. Built once (namespace 0 takes milliseconds); reset()
// puts back what an input may have changed, so that an input does the same wherever it runs.
struct TestServer {
    // Shared with the ConnectionMachine of each Client, so sessions and written values outlive one
    // input. reset and the final expire_sessions call in LLVMFuzzerTestOneInput work on this same
    // state.
    std::shared_ptr<ServerState> state;
    // Namespace index of the first simple node manager, filled in by make_server. Each test
    // variable's NodeId uses it, and so do names that pick_name gives the high bit.
    std::uint16_t ns = 0;
    // The nine test variables in insertion order. pick_node maps script bytes 0 to 8 straight onto
    // this list.
    std::vector<NodeId> variables;
    // The writable variables and their first values.
    std::vector<std::pair<NodeId, DataValue>> initial_values;

    // Writes each saved first value back through the write() accessor of the address space. Only
    // the Value of nodes listed in initial_values is put back.
    void reset() {
        auto space = state->address_space()->write();
        for (const auto& [node, value] : initial_values) {
            space->set_variable_value(node, value);
        }
    }
};

// Builds the settings and hands them to build_state, aborting if they are refused. It then inserts
// the test variables under the Objects folder and records the values to restore. Runs once per
// process, from the static in LLVMFuzzerTestOneInput.
TestServer make_server() {
    server::ServerSettings settings;
    settings.application_name = "Fuzz";
    settings.application_uri = "urn:quorvane:fuzz";
    server::EndpointSettings endpoint;
    endpoint.id = "none";
    // The endpoint offers both the anonymous and the user-name policy ids. The Unknown identity
    // sends a policy id that is in neither.
    endpoint.user_token_policy_ids = {server::kAnonymousPolicyId, server::kUserNamePolicyId};
    settings.endpoints.push_back(endpoint);
    settings.node_managers.push_back({"devices", "urn:quorvane:fuzz:devices"});
    settings.users.push_back({kUser, kPassword});
    // Low session and continuation point limits let a short script reach them with a few
    // CreateSession or Browse steps.
    settings.limits.max_sessions = 4;
    settings.limits.max_browse_continuation_points = 4;
    // Member pointers let one loop set each per-request node limit. 64 is above the counts the
    // typed requests here build (at most 8 reads, 4 writes or browse items). Only flipped or raw
    // bodies can carry more.
    for (auto limit :
         {&server::ServerLimits::max_nodes_per_read, &server::ServerLimits::max_nodes_per_write,
          &server::ServerLimits::max_nodes_per_browse,
          &server::ServerLimits::max_nodes_per_translate,
          &server::ServerLimits::max_nodes_per_register_nodes}) {
        settings.limits.*limit = 64;
    }
    // The result is tested and then dereferenced. Its contents become the shared ServerState that
    // every Client uses.
    auto state = server::detail::build_state(std::move(settings));
    if (!state) {
        fault("the server settings are refused");
    }
    TestServer out;
    out.state = *state;
    // front() relies on the single node manager listed in the settings. The server, not this code,
    // assigns its namespace index.
    out.ns = out.state->simple_node_managers.front()->namespace_index();
    // name serves as string id, browse name and display name alike. type is a numeric namespace-0
    // id used as the DataType.
    struct Def {
        const char* name;
        std::uint32_t type;
        Variant value;
        std::uint8_t access;
    };
    std::vector<Def> defs;
    defs.push_back({"Reactor.Temperature", id::Double, Variant(20.5), kReadWrite});
    defs.push_back({"Reactor.Pressure", id::Float, Variant(1.5f), kReadWrite});
    defs.push_back({"Reactor.Level", id::Double, Variant(0.0), server::access::CurrentRead});
    defs.push_back({"Boiler.Running", id::Boolean, Variant(true), kReadWrite});
    defs.push_back({"Boiler.Cycles", id::Int32, Variant(std::int32_t{3}), kReadWrite});
    defs.push_back({"Boiler.Mode", id::UInt16, Variant(std::uint16_t{1}), kReadWrite});
    defs.push_back({"Boiler.Label", id::String, Variant("idle"), kReadWrite});
    defs.push_back(
        {"Boiler.Curve", id::Double, Variant(std::vector<double>{1, 2, 3, 4}), kReadWrite});
    // Starts with an empty Variant under the abstract BaseDataType. reset puts that empty value
    // back.
    defs.push_back({"Boiler.Any", id::BaseDataType, Variant(), kReadWrite});
    // Write access to the address space is held for the rest of make_server, including the
    // namespace-0 scan below.
    auto space = out.state->address_space()->write();
    for (auto& def : defs) {
        // String NodeIds in the manager's namespace. An example is
        // ns=out.ns;s=Reactor.Temperature.
        NodeId node = NodeId::string(out.ns, def.name);
        auto builder = server::VariableBuilder(node, QualifiedName(out.ns, def.name),
                                               LocalizedText::from_text(def.name))
                           .data_type(NodeId::numeric(def.type))
                           .value(std::move(def.value))
                           .access_level(def.access)
                           .user_access_level(def.access);
        // Only Curve is an array. Its rank 1 and dimension 4 match the four doubles, so index
        // ranges such as "1:3" from pick_index_range have elements to cut.
        if (std::string_view(def.name) == "Boiler.Curve") {
            builder.value_rank(1).array_dimensions({4});
        }
        space->insert_variable(builder.build());
        // The Organizes reference from the Objects folder makes each variable a target when
        // Objects is browsed.
        space->insert_reference(NodeId::numeric(id::ObjectsFolder), NodeId::numeric(id::Organizes),
                                node);
        out.variables.push_back(node);
    }
    // The test variables plus every namespace-0 row whose access level has CurrentWrite. These are
    // the nodes a Write can change, so their values are snapshotted for reset.
    std::vector<NodeId> writable = out.variables;
    for (const auto& row : server::ns0::nodes()) {
        if (row.access_level & server::access::CurrentWrite) {
            writable.push_back(NodeId::numeric(row.id));
        }
    }
    for (const auto& node : writable) {
        const server::Node* found = space->find(node);
        // Nodes that are not found or are not variables are skipped. The values are read after
        // insertion, so they are the ones given in defs.
        if (found != nullptr && found->as_variable() != nullptr) {
            out.initial_values.emplace_back(node, found->as_variable()->value());
        }
    }
    return out;
}

// One client on one connection, as the script drives it.
class Client {
  public:
    // The connection is named "fuzz". replies_ reassembles the server's chunks into whole replies
    // for take_chunk.
    Client(const TestServer& server, fz::ScriptReader& script)
        : server_(server),
          script_(script),
          machine_(server.state, "fuzz"),
          replies_(ChunkAssembler::Limits{0, 0, 8}) {}

    // The first three script bytes shape the connection. The low three bits of the first byte give
    // how far the handshake goes (5 to 7 act like 4), and bits 3 and 4 pick the identity. Example:
    // 0x1C gives steps 4 and identity value 3.
    void run() {
        std::uint8_t handshake = script_.u8();
        std::uint8_t hello_limits = script_.u8();
        // piece_ is how many bytes each receive call gets; 0 feeds a whole buffer at once.
        piece_ = script_.u8();
        int steps = handshake & 7;
        auto identity = static_cast<fz::Identity>((handshake >> 3) & 3);
        if (steps >= 1) {
            hello(hello_limits);
        }
        if (steps >= 2) {
            open_channel(SecurityTokenRequestType::Issue, 60000);
        }
        if (steps >= 3) {
            create_session(60000);
        }
        if (steps >= 4) {
            activate_session(identity);
        }
        // Stops when the script runs out or the machine starts closing. After that, feed would
        // drop everything anyway.
        while (!script_.empty() && !machine_.closing()) {
            step();
        }
    }

  private:
    // The op byte's low nibble, taken modulo Count, picks the step, and bits 4 and 5 pick the
    // token. The flag bits are kept as they are. flags_ and token_ are set before the handler
    // runs, so header() and send_body use this step's choices.
    void step() {
        std::uint8_t op = script_.u8();
        flags_ = op & (fz::kFlipBytes | fz::kSmallChunks);
        token_ = static_cast<fz::Token>((op >> 4) & 3);
        switch (static_cast<fz::Op>((op & 0x0f) % static_cast<std::uint8_t>(fz::Op::Count))) {
            case fz::Op::Read:
                read();
                break;
            case fz::Op::Browse:
                browse();
                break;
            case fz::Op::BrowseNext:
                browse_next();
                break;
            case fz::Op::Write:
                write();
                break;
            case fz::Op::RawBytes:
                // From now on take_sent no longer learns limits from Acknowledges, because a Hello
                // hidden in raw bytes would make hello_ stale.
                raw_bytes_sent_ = true;
                // The length is u16 modulo 4096, so up to 4095 bytes go in unframed.
                feed(script_.bytes(script_.u16() % 4096));
                break;
            case fz::Op::RawBody: {
                // Bit 0 decides between OpenChannel framing, which gets the asymmetric header in
                // prefix_for, and plain Message framing.
                bool open = script_.u8() & 1;
                auto body = script_.bytes(script_.u16() % 4096);
                send_body(open ? MessageType::OpenChannel : MessageType::Message, body);
                break;
            }
            case fz::Op::Session:
                session_service();
                break;
            case fz::Op::Channel:
                channel_step();
                break;
            case fz::Op::Clock:
                clock_step();
                break;
            // The modulo never yields Count; the case keeps the switch complete.
            case fz::Op::Count:
                break;
        }
    }

    // --- what the script chooses -----------------------------------------------------------

    NodeId pick_node() {
        // Bytes 0 to 8 pick a test variable and 9 to 20 a standard node; anything higher builds an
        // id from more script bytes. Example: 30 minus 9 gives 21, which is past the twelve
        // standard entries, and 21 % 3 = 0 makes a numeric id.
        std::uint8_t choice = script_.u8();
        static const std::uint32_t kStandard[] = {id::RootFolder,
                                                  id::ObjectsFolder,
                                                  id::TypesFolder,
                                                  id::ViewsFolder,
                                                  id::Server,
                                                  id::Server_ServerStatus,
                                                  id::Server_ServerStatus_CurrentTime,
                                                  id::Server_NamespaceArray,
                                                  id::BaseDataType,
                                                  id::References,
                                                  id::HierarchicalReferences,
                                                  id::FolderType};
        constexpr std::size_t kStandardCount = std::size(kStandard);
        if (choice < server_.variables.size()) {
            return server_.variables[choice];
        }
        // The subtraction cannot wrap, because choice is at least the variable count here.
        choice -= static_cast<std::uint8_t>(server_.variables.size());
        if (choice < kStandardCount) {
            return NodeId::numeric(kStandard[choice]);
        }
        // Made-up ids use only namespaces 0 to 3.
        std::uint16_t ns = script_.u8() % 4;
        switch (choice % 3) {
            case 0:
                return NodeId::numeric(ns, script_.u32());
            case 1: {
                auto text = script_.bytes(script_.u8() % 32);
                return NodeId::string(ns, std::string(text.begin(), text.end()));
            }
            default:
                return NodeId::opaque(ns, ByteString(script_.bytes(script_.u8() % 32)));
        }
    }

    // Bytes 0 to 7 pick a standard reference type and 0xff a null NodeId. Anything else takes
    // whatever pick_node returns, which need not be a reference type at all.
    NodeId pick_reference_type() {
        static const std::uint32_t kTypes[] = {id::References,  id::HierarchicalReferences,
                                               id::Organizes,   id::HasComponent,
                                               id::HasProperty, id::HasTypeDefinition,
                                               id::HasSubtype,  id::NonHierarchicalReferences};
        std::uint8_t choice = script_.u8();
        if (choice < std::size(kTypes)) {
            return NodeId::numeric(kTypes[choice]);
        }
        if (choice == 0xff) {
            return NodeId();
        }
        return pick_node();
    }

    // Bytes below 0x40 give attribute ids 0 to 31, for example 0x25 gives 37 % 32 = 5. Most of the
    // range up to 0xef picks Value, so reads mostly reach values. 0xf0 and above read any u32.
    std::uint32_t pick_attribute() {
        std::uint8_t choice = script_.u8();
        if (choice < 0x40) {
            return choice % 32;
        }
        if (choice < 0xf0) {
            return static_cast<std::uint32_t>(AttributeId::Value);
        }
        return script_.u32();
    }

    // Bytes below 0x80 give a null range. 0x80 to 0x8e pick one of the fifteen fixed strings, many
    // of them malformed on purpose. Higher bytes use up to 15 raw script bytes as text.
    UaString pick_index_range() {
        static const char* kRanges[] = {"0", "1", "0:1", "1:3",        "2:1", "0,0", "0:1,0:1",
                                        "5", "a", "",    "4294967295", "1:",  ":",   "0:4294967295",
                                        "-1"};
        std::uint8_t choice = script_.u8();
        if (choice < 0x80) {
            return UaString();
        }
        choice -= 0x80;
        if (choice < std::size(kRanges)) {
            return UaString(kRanges[choice]);
        }
        auto text = script_.bytes(script_.u8() % 16);
        return UaString(std::string(text.begin(), text.end()));
    }

    // The high bit picks the test namespace or namespace 0. The low seven bits pick one of seven
    // fixed names, or else up to 15 raw bytes.
    QualifiedName pick_name() {
        static const char* kNames[] = {
            "Objects",      "Server", "ServerStatus", "CurrentTime", "Reactor.Temperature",
            "Boiler.Curve", "Types"};
        std::uint8_t choice = script_.u8();
        std::uint16_t ns = choice & 0x80 ? server_.ns : 0;
        choice &= 0x7f;
        if (choice < std::size(kNames)) {
            return QualifiedName(ns, kNames[choice]);
        }
        auto text = script_.bytes(script_.u8() % 16);
        return QualifiedName(ns, std::string(text.begin(), text.end()));
    }

    // A value: its encoding byte (built-in type, 0x80 for an array) and the encoded contents
    // come from the script, so any type and any contents can reach the server.
    Variant pick_variant() {
        // One encoding byte plus up to 255 content bytes are decoded as a Variant. If decoding
        // fails, the encoding byte itself becomes a Double, for example 200 becomes 200.0, so the
        // Write still carries a value.
        std::vector<std::uint8_t> encoded{script_.u8()};
        auto contents = script_.bytes(script_.u8());
        encoded.insert(encoded.end(), contents.begin(), contents.end());
        BinaryReader reader(encoded);
        Variant value;
        if (decode(reader, value).is_bad()) {
            return Variant(static_cast<double>(encoded[0]));
        }
        return value;
    }

    DataValue pick_data_value() {
        // A set bit 0 leaves the value empty. Bits 1 to 4 each add one field and read script bytes
        // only when set, so how much of the script a DataValue uses depends on the mask.
        std::uint8_t mask = script_.u8();
        DataValue value;
        if (!(mask & 1)) {
            value.value = pick_variant();
        }
        if (mask & 2) {
            value.status = StatusCode{script_.u32()};
        }
        if (mask & 4) {
            value.source_timestamp = DateTime{static_cast<std::int64_t>(script_.u64())};
        }
        if (mask & 8) {
            value.server_timestamp = DateTime{static_cast<std::int64_t>(script_.u64())};
        }
        if (mask & 16) {
            value.source_picoseconds = script_.u16();
        }
        return value;
    }

    // Session and Session2 both send the token from the latest CreateSessionResponse, which is
    // null before one arrives. Random sends any node. Handles come from the counter open_channel
    // also uses.
    RequestHeader header() {
        RequestHeader h;
        switch (token_) {
            case fz::Token::Session:
            case fz::Token::Session2:
                h.authentication_token = auth_token_;
                break;
            case fz::Token::Null:
                break;
            case fz::Token::Random:
                h.authentication_token = pick_node();
                break;
        }
        h.request_handle = next_handle_++;
        h.timeout_hint = 10000;
        return h;
    }

    // --- the services ----------------------------------------------------------------------

    void read() {
        ReadRequest request;
        request.request_header = header();
        std::uint8_t shape = script_.u8();
        // shape % 5 gives 0 to 4. A set high bit asks for max age -1; otherwise the age is shape
        // >> 3. Example: 0x2A gives timestamps 2 and max age 5.0.
        request.timestamps_to_return = static_cast<TimestampsToReturn>(shape % 5);
        request.max_age = (shape & 0x80) ? -1.0 : static_cast<double>(shape >> 3);
        // From zero to eight items; an empty list is sent too.
        int count = script_.u8() % 9;
        for (int i = 0; i < count; ++i) {
            ReadValueId item;
            item.node_id = pick_node();
            item.attribute_id = pick_attribute();
            item.index_range = pick_index_range();
            // A data encoding name is added only when the byte is exactly 0xff.
            if (script_.u8() == 0xff) {
                item.data_encoding = pick_name();
            }
            request.nodes_to_read.push_back(std::move(item));
        }
        send_request(AnyMessage(std::move(request)));
    }

    void browse() {
        BrowseRequest request;
        request.request_header = header();
        std::uint8_t shape = script_.u8();
        // Small per-node maxima make the server hand out continuation points, which take_chunk
        // stores for browse_next.
        static const std::uint32_t kMaxReferences[] = {0, 1, 2, 5};
        request.requested_max_references_per_node = kMaxReferences[shape & 3];
        if (shape & 4) {
            request.view.view_id = pick_node();
        }
        int count = script_.u8() % 5;
        for (int i = 0; i < count; ++i) {
            BrowseDescription item;
            item.node_id = pick_node();
            std::uint8_t bits = script_.u8();
            item.browse_direction = static_cast<BrowseDirection>(bits % 4);
            item.include_subtypes = bits & 4;
            item.reference_type_id = pick_reference_type();
            item.node_class_mask = (bits & 8) ? script_.u8() : 0;
            // Without bit 4 the result mask is 63, all six low bits. Bits 3 and 4 decide whether
            // extra mask bytes are read at all.
            item.result_mask = (bits & 16) ? script_.u8() : 63;
            request.nodes_to_browse.push_back(std::move(item));
        }
        send_request(AnyMessage(std::move(request)));
    }

    void browse_next() {
        BrowseNextRequest request;
        request.request_header = header();
        std::uint8_t shape = script_.u8();
        // Example: shape 0x0B sets release, takes stored point 0 from bit 1 and stored point 2
        // from bit 3.
        request.release_continuation_points = shape & 1;
        // Bits 1-6 pick the continuation points the server handed out; bit 7 adds a made-up one.
        for (std::size_t i = 0; i < continuation_points_.size() && i < 6; ++i) {
            if (shape & (2u << i)) {
                request.continuation_points.push_back(continuation_points_[i]);
            }
        }
        if (shape & 0x80) {
            request.continuation_points.push_back(ByteString(script_.bytes(script_.u8() % 16)));
        }
        send_request(AnyMessage(std::move(request)));
    }

    void write() {
        WriteRequest request;
        request.request_header = header();
        int count = script_.u8() % 5;
        for (int i = 0; i < count; ++i) {
            WriteValue item;
            item.node_id = pick_node();
            item.attribute_id = pick_attribute();
            item.index_range = pick_index_range();
            item.value = pick_data_value();
            request.nodes_to_write.push_back(std::move(item));
        }
        send_request(AnyMessage(std::move(request)));
    }

    ExtensionObject identity_token(fz::Identity identity) {
        switch (identity) {
            case fz::Identity::Anonymous:
                // The policy id the endpoint lists for anonymous logins.
                return ExtensionObject::from(AnonymousIdentityToken{server::kAnonymousPolicyId});
            case fz::Identity::UserName:
            case fz::Identity::WrongPassword: {
                UserNameIdentityToken token;
                token.policy_id = server::kUserNamePolicyId;
                token.user_name = kUser;
                token.password =
                    ByteString::from_text(identity == fz::Identity::UserName ? kPassword : "wrong");
                return ExtensionObject::from(token);
            }
            case fz::Identity::Unknown:
                break;
        }
        // Unknown sends an anonymous token whose policy id is not among the endpoint's policy ids.
        return ExtensionObject::from(AnonymousIdentityToken{"unknown"});
    }

    // The token in the reply is stored by take_chunk and replaces any earlier one.
    void create_session(double timeout) {
        CreateSessionRequest request;
        request.request_header = header();
        request.session_name = "fuzz";
        request.endpoint_url = kEndpointUrl;
        request.requested_session_timeout = timeout;
        send_request(AnyMessage(std::move(request)));
    }

    void activate_session(fz::Identity identity) {
        ActivateSessionRequest request;
        request.request_header = header();
        request.user_identity_token = identity_token(identity);
        send_request(AnyMessage(std::move(request)));
    }

    void session_service() {
        std::uint8_t which = script_.u8();
        // which % 9 picks the service and the upper bits pick its options. Example: 0x51 is 81,
        // and 81 % 9 = 0 gives CreateSession; (81 >> 4) % 6 = 5 selects the timeout -5.
        switch (which % 9) {
            case 0: {
                // Zero, negative and huge timeouts sit beside ordinary ones.
                static const double kTimeouts[] = {0, 1, 1000, 60000, 1e300, -5};
                create_session(kTimeouts[(which >> 4) % std::size(kTimeouts)]);
                break;
            }
            case 1:
                activate_session(static_cast<fz::Identity>((which >> 4) & 3));
                break;
            case 2: {
                CloseSessionRequest request;
                request.request_header = header();
                request.delete_subscriptions = which & 0x10;
                send_request(AnyMessage(std::move(request)));
                break;
            }
            case 3: {
                GetEndpointsRequest request;
                request.request_header = header();
                request.endpoint_url = (which & 0x10) ? UaString(kEndpointUrl) : UaString();
                send_request(AnyMessage(std::move(request)));
                break;
            }
            case 4: {
                FindServersRequest request;
                request.request_header = header();
                send_request(AnyMessage(std::move(request)));
                break;
            }
            case 5: {
                TranslateBrowsePathsToNodeIdsRequest request;
                request.request_header = header();
                int paths = script_.u8() % 4;
                for (int i = 0; i < paths; ++i) {
                    BrowsePath path;
                    path.starting_node = pick_node();
                    int elements = script_.u8() % 4;
                    for (int e = 0; e < elements; ++e) {
                        RelativePathElement element;
                        element.reference_type_id = pick_reference_type();
                        std::uint8_t bits = script_.u8();
                        element.is_inverse = bits & 1;
                        element.include_subtypes = bits & 2;
                        element.target_name = pick_name();
                        path.relative_path.elements.push_back(std::move(element));
                    }
                    request.browse_paths.push_back(std::move(path));
                }
                send_request(AnyMessage(std::move(request)));
                break;
            }
            case 6:
            case 7: {
                std::vector<NodeId> nodes;
                int count = script_.u8() % 5;
                for (int i = 0; i < count; ++i) {
                    nodes.push_back(pick_node());
                }
                if (which % 9 == 6) {
                    RegisterNodesRequest request;
                    request.request_header = header();
                    request.nodes_to_register = std::move(nodes);
                    send_request(AnyMessage(std::move(request)));
                } else {
                    UnregisterNodesRequest request;
                    request.request_header = header();
                    request.nodes_to_unregister = std::move(nodes);
                    send_request(AnyMessage(std::move(request)));
                }
                break;
            }
            default: {
                CancelRequest request;
                request.request_header = header();
                // The handle comes straight from the script; it may or may not match one sent
                // before.
                request.request_handle = script_.u32();
                send_request(AnyMessage(std::move(request)));
                break;
            }
        }
    }

    // Covers renewal or a fresh issue with any lifetime, a channel close, requests under stale
    // ids, a message that is aborted, one left unfinished, and a Hello mid-connection.
    void channel_step() {
        std::uint8_t which = script_.u8();
        switch (which % 8) {
            case 0:
                open_channel(SecurityTokenRequestType::Renew, script_.u32());
                break;
            case 1:
                open_channel(SecurityTokenRequestType::Issue, script_.u32());
                break;
            // Once this CloseChannel is taken, the machine may report closing, which ends the loop
            // in run.
            case 2:  // CLO: the client is done
                send_body(MessageType::CloseChannel,
                          encode_message(CloseSecureChannelRequest{header()}));
                break;
            case 3:
            case 4: {  // a request under a token or channel that is not the current one
                ReadRequest request;
                request.request_header = header();
                auto body = encode_message(request);
                ChunkPrefix prefix = prefix_for(MessageType::Message);
                (which % 8 == 3 ? prefix.token_id : prefix.channel_id) += 1 + (which >> 3);
                std::vector<std::uint8_t> out;
                (void)append_message_chunks(prefix, body, sequence_, limits_, out);
                feed(out);
                break;
            }
            case 5: {  // the first chunks of a message, then the abort chunk
                ChunkPrefix prefix = prefix_for(MessageType::Message);
                // A 64-byte send buffer splits the body into many chunks. The last chunk is
                // dropped and an abort chunk with the same prefix follows; a one-chunk body sends
                // only the abort.
                NegotiatedLimits small = limits_;
                small.send_buffer_size = 64;
                auto chunks = split_message(prefix, script_.bytes(script_.u8()), sequence_, small);
                if (!chunks) {
                    break;
                }
                chunks->pop_back();
                for (const auto& chunk : *chunks) {
                    feed(chunk);
                }
                feed(make_abort_chunk(prefix, sequence_,
                                      {StatusCode{0x80B80000u}, UaString("given up")}));
                break;
            }
            case 6: {  // a message whose last chunk never comes
                ChunkPrefix prefix = prefix_for(MessageType::Message);
                NegotiatedLimits small = limits_;
                small.send_buffer_size = 64;
                auto chunks = split_message(prefix, script_.bytes(script_.u8()), sequence_, small);
                // A body that fits in one chunk sends nothing here, since dropping its only chunk
                // would leave nothing.
                if (chunks && chunks->size() > 1) {
                    chunks->pop_back();
                    for (const auto& chunk : *chunks) {
                        feed(chunk);
                    }
                }
                break;
            }
            default:
                // A fresh hello_ replaces the old one, and later Acknowledges and chunk sizes are
                // checked against it.
                hello(script_.u8());
                break;
        }
    }

    // A set high bit tells the machine its deadline passed. Otherwise sessions are expired as if 0
    // to 127 minutes had gone by, for example 0x05 means five minutes from now.
    void clock_step() {
        std::uint8_t which = script_.u8();
        if (which & 0x80) {
            machine_.deadline_passed();
            return;
        }
        auto later = std::chrono::steady_clock::now() + std::chrono::minutes(which);
        server_.state->expire_sessions(later);
    }

    // --- the transport ---------------------------------------------------------------------

    void hello(std::uint8_t choice) {
        // Bits 0 and 1 pick the receive buffer, bits 4 and 5 the send buffer, bits 2 and 3 the max
        // message size and bit 6 the chunk count. Example: 0x46 gives a 1<<20 receive buffer,
        // kMinBufferSize to send, a 16384 max message and a chunk count of 2.
        static const std::uint32_t kBuffers[] = {kMinBufferSize, 65535, 1u << 20, 9000};
        static const std::uint32_t kMessageSizes[] = {0, 16384, 1u << 16, 1u << 24};
        TransportLimits ours;
        ours.receive_buffer_size = kBuffers[choice & 3];
        ours.send_buffer_size = kBuffers[(choice >> 4) & 3];
        ours.max_message_size = kMessageSizes[(choice >> 2) & 3];
        ours.max_chunk_count = (choice & 0x40) ? 2 : 0;
        // hello_ is kept so that take_sent can check the Acknowledge and chunk sizes against what
        // was asked.
        hello_ = make_hello(ours, kEndpointUrl);
        feed(encode_hello(*hello_));
    }

    void open_channel(SecurityTokenRequestType type, std::uint32_t lifetime) {
        // The handle comes from the same counter as header(), so handles stay distinct across all
        // requests.
        OpenSecureChannelRequest request = channel_.make_request(type, lifetime, next_handle_++);
        send_request(AnyMessage(std::move(request)), MessageType::OpenChannel);
    }

    // The channel and token ids are whatever channel_ holds now. Each prefix takes a new request
    // id, including prefixes that are then aborted or sent under stale ids.
    ChunkPrefix prefix_for(MessageType type) {
        ChunkPrefix prefix;
        prefix.type = type;
        prefix.channel_id = channel_.channel_id();
        prefix.token_id = channel_.token_id();
        if (type == MessageType::OpenChannel) {
            prefix.asymmetric = AsymmetricSecurityHeader::none();
        }
        prefix.request_id = next_request_id_++;
        return prefix;
    }

    void send_request(const AnyMessage& request, MessageType type = MessageType::Message) {
        send_body(type, encode_message(request));
    }

    // The body as chunks of a message, flipping bytes in it or cutting it small when the step
    // asks for it.
    void send_body(MessageType type, std::vector<std::uint8_t> body) {
        // Each step makes 1 to 4 flips at u16 % size. The XOR value has its low bit forced on, so
        // each flip changes its byte; for example a script byte 0x40 XORs 0x41.
        if ((flags_ & fz::kFlipBytes) && !body.empty()) {
            int flips = 1 + script_.u8() % 4;
            for (int i = 0; i < flips; ++i) {
                std::size_t at = script_.u16() % body.size();
                body[at] ^= static_cast<std::uint8_t>(script_.u8() | 1);
            }
        }
        NegotiatedLimits limits = limits_;
        if (flags_ & fz::kSmallChunks) {
            // A send buffer of 40 to 295 bytes forces small chunks.
            limits.send_buffer_size = 40 + script_.u8();
        }
        std::vector<std::uint8_t> out;
        // If chunking reports a bad status, nothing is fed for this step.
        if (append_message_chunks(prefix_for(type), body, sequence_, limits, out).is_good()) {
            feed(out);
        }
    }

    // Bytes go in as piece_-sized receive calls, for example piece_ 3 splits 10 bytes into 3, 3, 3
    // and 1. Sending stops as soon as the machine is closing, and the replies are taken
    // afterwards.
    void feed(std::span<const std::uint8_t> bytes) {
        if (machine_.closing()) {
            return;
        }
        while (!bytes.empty() && !machine_.closing()) {
            std::size_t count =
                piece_ == 0 ? bytes.size() : std::min<std::size_t>(piece_, bytes.size());
            machine_.receive(bytes.first(count));
            bytes = bytes.subspan(count);
        }
        take_replies();
    }

    // Everything the server sent must be well-formed; what the client needs from it is kept.
    void take_replies() {
        // An answer comes a slice at a time, each sent before the next is built; a bounded
        // number of rounds takes the longest the script can ask for.
        for (int round = 0; round < 4096 && !machine_.outbox().empty(); ++round) {
            // The round cap bounds the loop even if the outbox keeps filling.
            take_sent();
        }
    }

    // Walks the outbox chunk by chunk using each header's size, checks every chunk, then calls
    // sent() so the machine knows the outbox was taken.
    void take_sent() {
        std::span<const std::uint8_t> out = machine_.outbox();
        while (!out.empty()) {
            // An all-ones limit lets any declared size through the parser; the real bound is the
            // bytes left in the outbox.
            auto header = parse_message_header(out, 0xffffffffu);
            if (!header || header->message_size > out.size()) {
                fault("the server sent a malformed message header");
            }
            // Checked only after an accepted Acknowledge. ack_ is set only when hello_ exists, so
            // hello_ is never dereferenced empty here.
            if (ack_ && header->message_size > hello_->receive_buffer_size) {
                fault("the server sent a chunk larger than the client's receive buffer");
            }
            auto chunk = out.first(header->message_size);
            out = out.subspan(header->message_size);
            auto body = chunk.subspan(kMessageHeaderSize);
            switch (header->type) {
                case MessageType::Acknowledge: {
                    auto ack = decode_acknowledge(body);
                    if (!ack) {
                        fault("the server sent a malformed Acknowledge");
                    }
                    if (!hello_ || raw_bytes_sent_) {
                        break;  // the Hello may have come as raw bytes: its limits are unknown
                    }
                    auto negotiated = negotiate_as_client(*hello_, *ack);
                    if (!negotiated) {
                        fault("the server's Acknowledge breaks the Hello's limits");
                    }
                    ack_ = *ack;
                    // Later requests are chunked with these negotiated limits.
                    limits_ = *negotiated;
                    break;
                }
                case MessageType::Error:
                    if (!decode_error(body)) {
                        fault("the server sent a malformed Error");
                    }
                    break;
                case MessageType::Message:
                case MessageType::OpenChannel:
                case MessageType::CloseChannel:
                    take_chunk(chunk);
                    break;
                default:
                    fault("the server sent a message type a server never sends");
            }
        }
        machine_.sent();
    }

    void take_chunk(std::span<const std::uint8_t> chunk) {
        // A failed add aborts. An empty inner value means the message is still incomplete, and an
        // aborted message is dropped without decoding.
        auto added = replies_.add_chunk(chunk);
        if (!added) {
            fault("the server sent a chunk the client cannot take");
        }
        if (!added->has_value() || (*added)->aborted) {
            return;
        }
        DecodeLimits limits;
        // Caps decoding at 256 MiB per reply.
        limits.max_decoded_bytes = 256u * 1024 * 1024;
        auto reply = decode_message((*added)->body, limits);
        if (!reply) {
            fault("the server sent a reply that does not decode");
        }
        if (auto* open = std::get_if<OpenSecureChannelResponse>(&*reply)) {
            (void)channel_.accept_response(*open);
        } else if (auto* created = std::get_if<CreateSessionResponse>(&*reply)) {
            // Replaced on each CreateSessionResponse, so header() sends the newest session's
            // token.
            auth_token_ = created->authentication_token;
        } else if (auto* browsed = std::get_if<BrowseResponse>(&*reply)) {
            keep_continuation_points(browsed->results);
        } else if (auto* next = std::get_if<BrowseNextResponse>(&*reply)) {
            keep_continuation_points(next->results);
        }
    }

    // Null and empty points are skipped, and only the newest six are kept, matching the six bits
    // browse_next reads. Example: four kept plus four new makes eight, so the two oldest are
    // erased.
    void keep_continuation_points(const std::vector<BrowseResult>& results) {
        for (const auto& result : results) {
            if (!result.continuation_point.is_null() && !result.continuation_point.empty()) {
                continuation_points_.push_back(result.continuation_point);
            }
        }
        if (continuation_points_.size() > 6) {
            continuation_points_.erase(continuation_points_.begin(),
                                       continuation_points_.end() - 6);
        }
    }

    const TestServer& server_;
    fz::ScriptReader& script_;
    ConnectionMachine machine_;
    std::uint8_t piece_ = 0;
    // The current step's kFlipBytes and kSmallChunks bits, read by send_body.
    std::uint8_t flags_ = 0;
    fz::Token token_ = fz::Token::Session;

    bool raw_bytes_sent_ = false;
    std::optional<HelloMessage> hello_;
    std::optional<AcknowledgeMessage> ack_;
    NegotiatedLimits limits_;
    ClientSecureChannel channel_;
    SequenceCounter sequence_;
    ChunkAssembler replies_;
    // The request id goes in each chunk prefix and grows by one per message sent.
    std::uint32_t next_request_id_ = 1;
    std::uint32_t next_handle_ = 1;
    NodeId auth_token_;
    std::vector<ByteString> continuation_points_;
};

}  // namespace

// The server is built once per process and reset before each input. The Client goes out of scope
// before the sessions are expired with a time 48 hours ahead.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TestServer server = make_server();
    server.reset();
    fz::ScriptReader script(std::span(data, size));
    {
        Client client(server, script);
        client.run();
    }
    server.state->expire_sessions(std::chrono::steady_clock::now() + std::chrono::hours(48));
    return 0;
}
