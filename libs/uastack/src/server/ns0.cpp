/*
 * Fills an address space with namespace 0 and then answers reads of the values that change between
 * reads. load_namespace0 turns each table row into a node of its class, links the nodes by the
 * table's references, and then writes the Server object's fixed values from the ServerDescription
 * and this file's constants. dynamic_value builds the current time, the namespace array and the
 * server status fresh on every call. For any other node it returns nothing. Nodes and references
 * go in before any value is set, because set() writes to nodes that the table created.
 */
#include "ns0.hpp"

#include <charconv>
#include <string_view>
#include <utility>

#include "ns0_table.hpp"
#include "uastack/messages.hpp"
#include "uastack/node_ids.hpp"
#include "uastack/status_codes.hpp"

namespace uastack::server {

namespace {

// These constants are reported in BuildInfo, both in its own variable and in each of its member
// variables.
constexpr const char* kManufacturerName = "uastack";
constexpr const char* kSoftwareVersion = "1.0.2";
constexpr const char* kBuildNumber = "1";
// This is the only entry written to ServerProfileArray.
constexpr const char* kServerProfile =
    "http://opcfoundation.org/UA-Profile/Server/NanoEmbeddedDevice2017";

// Reads a comma-separated list of decimal numbers and stops at the first text that is not one. For
// example, "2,3" gives {2,3}, "4,x" gives {4}, and "2,,3" gives {2}, because the second comma is
// not a number. A null or empty text gives an empty vector, which is what rows without array
// dimensions pass.
std::vector<std::uint32_t> parse_dimensions(const char* text) {
    std::vector<std::uint32_t> dims;
    if (text == nullptr) {
        return dims;
    }
    std::string_view rest(text);
    while (!rest.empty()) {
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (ec != std::errc()) {
            break;
        }
        dims.push_back(value);
        // Skips past the digits that from_chars consumed. end points just after the number.
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        if (!rest.empty() && rest.front() == ',') {
            rest.remove_prefix(1);
        }
    }
    return dims;
}

// Builds one node of the row's class with a numeric id in namespace 0, and the browse name and
// display name straight from the row. The abstract flag is used only by the type classes.
std::unique_ptr<Node> make_node(const ns0::TableNode& row) {
    NodeId node_id = NodeId::numeric(row.id);
    QualifiedName browse_name(0, UaString(row.browse_name));
    LocalizedText display_name = LocalizedText::from_text(UaString(row.display_name));
    bool is_abstract = (row.flags & ns0::kAbstract) != 0;
    switch (row.node_class) {
        case ns0::NodeClassCode::Object:
            return std::make_unique<Object>(node_id, browse_name, display_name, row.event_notifier);
        case ns0::NodeClassCode::Variable: {
            auto variable = std::make_unique<Variable>(node_id, browse_name, display_name);
            variable->set_data_type(NodeId::numeric(row.data_type));
            variable->set_value_rank(row.value_rank);
            variable->set_array_dimensions(parse_dimensions(row.array_dimensions));
            variable->set_access_level(row.access_level);
            // The table has a single access column, so the user access level always equals the
            // access level.
            variable->set_user_access_level(row.access_level);
            variable->set_minimum_sampling_interval(row.minimum_sampling_interval);
            return variable;
        }
        case ns0::NodeClassCode::Method:
            return std::make_unique<Method>(node_id, browse_name, display_name);
        case ns0::NodeClassCode::ObjectType:
            return std::make_unique<ObjectType>(node_id, browse_name, display_name, is_abstract);
        case ns0::NodeClassCode::VariableType: {
            auto type = std::make_unique<VariableType>(node_id, browse_name, display_name,
                                                       NodeId::numeric(row.data_type),
                                                       row.value_rank, is_abstract);
            type->set_array_dimensions(parse_dimensions(row.array_dimensions));
            return type;
        }
        case ns0::NodeClassCode::ReferenceType: {
            // A reference type gets an inverse name only when the row gives one. The symmetric bit
            // comes from the row flags.
            std::optional<LocalizedText> inverse;
            if (row.inverse_name != nullptr) {
                inverse = LocalizedText::from_text(UaString(row.inverse_name));
            }
            return std::make_unique<ReferenceType>(node_id, browse_name, display_name, is_abstract,
                                                   (row.flags & ns0::kSymmetric) != 0, inverse);
        }
        case ns0::NodeClassCode::DataType:
            return std::make_unique<DataType>(node_id, browse_name, display_name, is_abstract);
        case ns0::NodeClassCode::View:
            return std::make_unique<View>(node_id, browse_name, display_name);
    }
    // Reached only for a class code that none of the cases above handles.
    return nullptr;
}

// Writes a value to a numeric node in namespace 0. Only the assert checks the result, so with
// NDEBUG defined a failed write passes silently.
void set(AddressSpace& space, std::uint32_t node, Variant value) {
    [[maybe_unused]] StatusCode result =
        space.set_variable_value(NodeId::numeric(node), std::move(value));
    assert(result.is_good());
}

// Product URI and product name come from the description; manufacturer, software version and build
// number come from the constants. The build date is the server's start time, not a compile time.
BuildInfo build_info(const ServerDescription& server) {
    BuildInfo info;
    info.product_uri = UaString(server.product_uri);
    info.manufacturer_name = UaString(kManufacturerName);
    info.product_name = UaString(server.application_name);
    info.software_version = UaString(kSoftwareVersion);
    info.build_number = UaString(kBuildNumber);
    info.build_date = server.start_time;
    return info;
}

// Wraps a value as Good and stamps the source and server timestamps with the same instant, taken
// once.
DataValue live(Variant value) {
    DataValue data(std::move(value));
    data.status = StatusCode(status::Good);
    auto now = DateTime::now();
    data.source_timestamp = now;
    data.server_timestamp = now;
    return data;
}

}  // namespace

// Inserts every node before any reference, so each reference's source and target already exist.
// The values are written last.
void load_namespace0(AddressSpace& space, const ServerDescription& server) {
    for (const auto& row : ns0::nodes()) {
        space.insert(make_node(row));
    }
    for (const auto& ref : ns0::references()) {
        space.insert_reference(NodeId::numeric(ref.source), NodeId::numeric(ref.reference_type),
                               NodeId::numeric(ref.target));
    }

    set(space, id::Server_ServerArray, std::vector<UaString>{UaString(server.application_uri)});
    set(space, id::Server_ServiceLevel, std::uint8_t{255});
    set(space, id::Server_Auditing, false);
    // RedundancySupport None: a single server.
    set(space, id::Server_ServerRedundancy_RedundancySupport, std::int32_t{0});

    set(space, id::Server_ServerStatus_StartTime, server.start_time);
    set(space, id::Server_ServerStatus_State, static_cast<std::int32_t>(ServerState::Running));
    set(space, id::Server_ServerStatus_SecondsTillShutdown, std::uint32_t{0});
    set(space, id::Server_ServerStatus_ShutdownReason, LocalizedText());
    // One BuildInfo feeds both the structured variable and its member variables, so their values
    // always agree.
    BuildInfo info = build_info(server);
    set(space, id::Server_ServerStatus_BuildInfo, ExtensionObject::from(info));
    set(space, id::Server_ServerStatus_BuildInfo_ProductUri, info.product_uri);
    set(space, id::Server_ServerStatus_BuildInfo_ManufacturerName, info.manufacturer_name);
    set(space, id::Server_ServerStatus_BuildInfo_ProductName, info.product_name);
    set(space, id::Server_ServerStatus_BuildInfo_SoftwareVersion, info.software_version);
    set(space, id::Server_ServerStatus_BuildInfo_BuildNumber, info.build_number);
    set(space, id::Server_ServerStatus_BuildInfo_BuildDate, info.build_date);

    set(space, id::Server_ServerCapabilities_ServerProfileArray,
        std::vector<UaString>{UaString(kServerProfile)});
    set(space, id::Server_ServerCapabilities_LocaleIdArray, std::vector<UaString>{});
    set(space, id::Server_ServerCapabilities_MinSupportedSampleRate, 0.0);
    set(space, id::Server_ServerCapabilities_MaxBrowseContinuationPoints,
        server.max_browse_continuation_points);
    set(space, id::Server_ServerCapabilities_MaxQueryContinuationPoints, std::uint16_t{0});
    set(space, id::Server_ServerCapabilities_MaxHistoryContinuationPoints, std::uint16_t{0});
    set(space, id::Server_ServerCapabilities_SoftwareCertificates, std::vector<ExtensionObject>{});
    set(space, id::Server_ServerCapabilities_MaxArrayLength, server.max_array_length);
    set(space, id::Server_ServerCapabilities_MaxStringLength, server.max_string_length);
    set(space, id::Server_ServerCapabilities_MaxByteStringLength, server.max_byte_string_length);
    set(space, id::Server_ServerCapabilities_MaxSessions, server.max_sessions);
    set(space, id::Server_ServerCapabilities_ConformanceUnits, std::vector<QualifiedName>{});
    // These capabilities are each written as a UInt32 zero. None of them comes from the
    // description.
    for (std::uint32_t unused :
         {id::Server_ServerCapabilities_MaxSubscriptions,
          id::Server_ServerCapabilities_MaxMonitoredItems,
          id::Server_ServerCapabilities_MaxSubscriptionsPerSession,
          id::Server_ServerCapabilities_MaxMonitoredItemsPerSubscription,
          id::Server_ServerCapabilities_MaxSelectClauseParameters,
          id::Server_ServerCapabilities_MaxWhereClauseParameters,
          id::Server_ServerCapabilities_MaxMonitoredItemsQueueSize,
          id::Server_ServerCapabilities_OperationLimits_MaxNodesPerHistoryReadData,
          id::Server_ServerCapabilities_OperationLimits_MaxNodesPerHistoryReadEvents,
          id::Server_ServerCapabilities_OperationLimits_MaxNodesPerHistoryUpdateData,
          id::Server_ServerCapabilities_OperationLimits_MaxNodesPerHistoryUpdateEvents,
          id::Server_ServerCapabilities_OperationLimits_MaxNodesPerMethodCall,
          id::Server_ServerCapabilities_OperationLimits_MaxNodesPerNodeManagement,
          id::Server_ServerCapabilities_OperationLimits_MaxMonitoredItemsPerCall}) {
        set(space, unused, std::uint32_t{0});
    }
    // These per-service operation limits come from the description. Each one is stored as a UInt32
    // because of the pair's element type.
    const std::pair<std::uint32_t, std::uint32_t> limits[] = {
        {id::Server_ServerCapabilities_OperationLimits_MaxNodesPerRead, server.max_nodes_per_read},
        {id::Server_ServerCapabilities_OperationLimits_MaxNodesPerWrite,
         server.max_nodes_per_write},
        {id::Server_ServerCapabilities_OperationLimits_MaxNodesPerBrowse,
         server.max_nodes_per_browse},
        {id::Server_ServerCapabilities_OperationLimits_MaxNodesPerRegisterNodes,
         server.max_nodes_per_register_nodes},
        {id::Server_ServerCapabilities_OperationLimits_MaxNodesPerTranslateBrowsePathsToNodeIds,
         server.max_nodes_per_translate},
    };
    // Each limit is written to its node as a UInt32.
    for (auto [node, limit] : limits) {
        set(space, node, limit);
    }
}

// Only numeric nodes in namespace 0 can be dynamic. A string id or an id from another namespace
// gives nullopt straight away.
std::optional<DataValue> dynamic_value(const AddressSpace& space, const NodeId& node_id,
                                       const ServerDescription& server) {
    if (node_id.namespace_index != 0) {
        return std::nullopt;
    }
    auto numeric = node_id.as_numeric();
    if (!numeric) {
        return std::nullopt;
    }
    switch (*numeric) {
        case id::Server_ServerStatus_CurrentTime:
            return live(DateTime::now());
        // Read from the space on every call, so the array also lists namespaces that were
        // registered after namespace 0 was loaded.
        case id::Server_NamespaceArray: {
            std::vector<UaString> uris;
            for (const auto& uri : space.namespaces().uris()) {
                uris.emplace_back(uri);
            }
            return live(std::move(uris));
        }
        // Built fresh on every read: the start time and the build info come from the description,
        // the current time is now, the state is always Running and the seconds till shutdown is 0.
        case id::Server_ServerStatus: {
            ServerStatusDataType status_value;
            status_value.start_time = server.start_time;
            status_value.current_time = DateTime::now();
            status_value.state = ServerState::Running;
            status_value.build_info = build_info(server);
            status_value.seconds_till_shutdown = 0;
            return live(ExtensionObject::from(std::move(status_value)));
        }
        default:
            // Any other node has no dynamic value here.
            return std::nullopt;
    }
}

}  // namespace uastack::server
