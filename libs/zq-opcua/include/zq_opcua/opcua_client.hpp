#pragma once

// The OPC UA client connector: node-id text and value conversions, and the client that opens
// one session (security None) and browses, reads and writes through it.

#include <runtime/executor.hpp>
#include <runtime/result.hpp>
#include <uastack/client/session.hpp>
#include <uastack/types.hpp>
#include <zq_opcua/data_types.hpp>
#include <zq_opcua/types.hpp>
#include <zq_opcua/values.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq_opcua::opcua_client {

using types::Json;
using types::OpcUaConfig;
using types::OpcUaNode;
using types::OpcUaValue;

// Parses "ns=N;s=NAME", "ns=N;i=NUMBER" and the looser forms the page may send ("ns=N;NAME",
// "ns=N;sNAME", "ns=N;iNUMBER"). Refuses everything else with a short text ("missing ns=",
// "missing ;", or an integer error). The server reads the same texts more leniently
// (server::parse_node_id).
runtime::Result<uastack::NodeId, std::string> parse_node_id(std::string_view text);

// Converts a JSON value to a Variant of the type that `data_type` names: every name of the
// data-type table with a JSON conversion ("Boolean", the 16-, 32- and 64-bit integers, "Float",
// "Double", "String"); any other name converts numbers to Double. Integer types take only JSON
// integers and keep their low bits.
runtime::Result<uastack::Variant, std::string> json_to_variant(const Json& value,
                                                               std::string_view data_type);

// Converts a Variant read from a server to JSON; types without a JSON form, arrays, NaN and
// infinities give null.
using data_types::variant_to_json;

// The name of a built-in data type ("Boolean" ... "DateTime") for its namespace-0 id, or
// "Unknown" for every other node id.
std::string data_type_from_node_id(const uastack::NodeId& data_type);

// Unix time in milliseconds from the system clock; 0 before 1970.
using values::now_ms;

// A read that failed: the connector's text, and whether the session or its connection is gone
// for good (closed, lost, or no longer known to the server), so that no later call can work.
struct ReadFailure {
    std::string text;
    bool session_gone = false;
};

// The connector proper: at most one session, opened by `connect` and let go by `disconnect`.
// Not synchronised: its owner serialises connect, disconnect and taking the session. The calls
// on a session taken (`browse_on`, `read_on`, `write_on`) need no lock: one session carries
// several requests at once, and holds itself open until the last call on it is done.
class OpcUaProtocolClient {
  public:
    using SessionHandle = std::shared_ptr<uastack::client::Session>;

    // Name of the certificate folder inside the system's temporary folder.
    static constexpr std::string_view kPkiFolderName = "quorvane-pki";
    // Used when the temporary folder's path is not valid UTF-8.
    static constexpr std::string_view kFallbackPkiDir = "./pki-client";
    static constexpr auto kConnectWait = std::chrono::seconds(5);

    // A client without a session.
    static OpcUaProtocolClient create() { return OpcUaProtocolClient(); }

    // Opens a session on `config.endpoint_url` (security None; user-name identity when a
    // non-empty user name and a password, possibly empty, are given, else anonymous) and waits
    // up to five seconds for it.
    runtime::Task<runtime::Result<void, std::string>> connect(OpcUaConfig config);
    // Lets go of the session and of its event-loop task handle. Never fails.
    void disconnect();

    // The variables directly below the Objects folder, with their data-type names.
    runtime::Task<runtime::Result<std::vector<OpcUaNode>, std::string>> browse_nodes() const;
    // One value per tag, in order; tags whose node id does not parse read as null.
    runtime::Task<runtime::Result<std::vector<OpcUaValue>, std::string>> read_tags(
        const std::vector<OpcUaNode>& tags) const;
    // Writes `value.value`, converted by `tag.data_type`, to the Value of `tag.node_id`.
    runtime::Task<runtime::Result<void, std::string>> write_tag(const OpcUaNode& tag,
                                                                OpcUaValue value) const;

    // The open session, or null.
    SessionHandle session() const { return session_; }
    // The members of the same names, on a session taken before; null reads "Not connected".
    static runtime::Task<runtime::Result<std::vector<OpcUaNode>, std::string>> browse_on(
        SessionHandle session);
    static runtime::Task<runtime::Result<std::vector<OpcUaValue>, ReadFailure>> read_on(
        SessionHandle session, std::vector<OpcUaNode> tags);
    static runtime::Task<runtime::Result<void, std::string>> write_on(SessionHandle session,
                                                                      OpcUaNode tag,
                                                                      OpcUaValue value);

    // The settings of the last successful connect (kept after disconnect).
    const std::optional<OpcUaConfig>& config() const { return config_; }
    bool has_session() const { return session_ != nullptr; }

  private:
    OpcUaProtocolClient() = default;

    std::optional<OpcUaConfig> config_;
    std::shared_ptr<uastack::client::Session> session_;
    std::optional<runtime::TaskHandle> event_loop_handle_;
};

// The certificate folder the client uses: "quorvane-pki" in the system's temporary folder, or
// "./pki-client" when that path is not valid UTF-8 text (values::pki_dir).
std::string client_pki_dir();

}  // namespace zq_opcua::opcua_client
