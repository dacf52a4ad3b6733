// How long one step of a long request holds the address space's lock, for requests of the
// worst shapes at the operation limits: the work units a step may do (kStepWork) are chosen so
// that each step stays well under a millisecond. Prints, per request: its steps, the work and
// time of the longest step, and the time per work unit.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "server_state.hpp"
#include "uastack/node_ids.hpp"
#include "uastack/status_codes.hpp"

namespace {

using namespace uastack;
namespace detail = uastack::server::detail;
using namespace uastack::server;
using Clock = std::chrono::steady_clock;

// Number of Double leaf variables placed under the hub. Every leaf is organised by the hub, so one
// browse of the hub must walk all of them.
constexpr std::size_t kHubLeaves = 5000;

// Holds the built server state, one channel context, the session token and the namespace index of
// the "nodes" manager. header() stamps each request with the token.
struct Bench {
    std::shared_ptr<detail::ServerState> state;
    detail::ChannelContext channel{1, "opc.tcp://localhost:4840/"};
    NodeId token;
    std::uint16_t ns = 0;

    RequestHeader header() const {
        RequestHeader h;
        h.authentication_token = token;
        return h;
    }
};

// Builds the state with one endpoint and one node manager, exiting the process on failure. It adds
// the hub and its leaves, then creates and activates a session with a timeout of 3600 × 1000 =
// 3,600,000 ms.
Bench make_bench() {
    ServerSettings settings;
    settings.application_name = "Bench";
    settings.application_uri = "urn:bench";
    EndpointSettings endpoint;
    endpoint.id = "none";
    settings.endpoints.push_back(endpoint);
    settings.node_managers.push_back({"nodes", "urn:bench:nodes"});
    auto built = detail::build_state(settings);
    if (!built) {
        std::fprintf(stderr, "bench: %s\n", built.error().c_str());
        std::exit(1);
    }
    Bench bench;
    bench.state = *built;
    bench.ns = bench.state->simple_node_managers.front()->namespace_index();
    {
        auto w = bench.state->address_space()->write();
        const NodeId hub = NodeId::string(bench.ns, "Hub");
        w->insert(std::make_unique<Object>(hub, QualifiedName(bench.ns, "Hub"),
                                           LocalizedText::from_text("Hub")));
        w->insert_reference(NodeId::numeric(id::ObjectsFolder), NodeId::numeric(id::Organizes),
                            hub);
        for (std::size_t i = 0; i < kHubLeaves; ++i) {
            const NodeId leaf = NodeId::string(bench.ns, "Reactor.Leaf" + std::to_string(i));
            w->insert_variable(VariableBuilder(leaf, QualifiedName(bench.ns, "Leaf"),
                                               LocalizedText::from_text("Leaf"))
                                   .data_type(NodeId::numeric(id::Double))
                                   .value(1.0)
                                   .access_level(access::CurrentRead | access::CurrentWrite)
                                   .user_access_level(access::CurrentRead | access::CurrentWrite)
                                   .build());
            w->insert_reference(hub, NodeId::numeric(id::Organizes), leaf);
            w->insert_reference(leaf, NodeId::numeric(id::HasTypeDefinition),
                                NodeId::numeric(id::BaseDataVariableType));
        }
    }
    CreateSessionRequest create;
    create.requested_session_timeout = 3600.0 * 1000;
    // std::get throws if the answer is not a CreateSessionResponse. The activation's answer is not
    // checked.
    auto created = std::get<CreateSessionResponse>(bench.state->handle(bench.channel, create));
    bench.token = created.authentication_token;
    ActivateSessionRequest activate;
    activate.request_header = bench.header();
    bench.state->handle(bench.channel, activate);
    return bench;
}

// The callback runs once per step. Each step's time runs from the previous callback, or from just
// before handle for the first step. last is read again after recording, so the recording work is
// not counted in the next step.
void measure(Bench& bench, const char* what, const AnyMessage& request) {
    std::vector<double> step_us;
    std::vector<std::size_t> step_work;
    auto last = Clock::now();
    const auto began = last;
    auto answer = bench.state->handle(bench.channel, request, [&](const detail::AnswerJob& job) {
        const auto now = Clock::now();
        step_us.push_back(std::chrono::duration<double, std::micro>(now - last).count());
        step_work.push_back(job.last_step_work());
        last = Clock::now();
    });
    const double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    // Takes the service result from any answer that has a response header. Any other alternative
    // is shown as BadUnexpectedError.
    const StatusCode result = std::visit(
        [](const auto& m) -> StatusCode {
            if constexpr (requires { m.response_header; }) {
                return m.response_header.service_result;
            } else {
                return status::BadUnexpectedError;
            }
        },
        answer);
    // No callback means the request was answered without a job, so there are no steps to report.
    if (step_us.empty()) {
        std::printf("%-58s %s, no job\n", what, result.name().c_str());
        return;
    }
    const auto longest = std::max_element(step_us.begin(), step_us.end()) - step_us.begin();
    double work = 0;
    for (auto w : step_work) {
        work += static_cast<double>(w);
    }
    std::vector<double> sorted = step_us;
    std::sort(sorted.begin(), sorted.end());
    // The median is the middle element of the sorted times, the upper one for an even count.
    // ns/unit divides the total time by the summed work units, with the sum floored at 1. For
    // example, 2 ms over 40000 units gives 2 × 1e6 / 40000 = 50 ns.
    std::printf(
        "%-58s %-10s steps %6zu  longest %7.1f us (%6zu units)  median %6.1f us  %5.1f ns/unit  "
        "total %8.1f ms\n",
        what, result.name().c_str(), step_us.size(), step_us[longest], step_work[longest],
        sorted[sorted.size() / 2], total_ms * 1e6 / std::max(work, 1.0), total_ms);
}

// Browses both directions with subtypes included. The default class mask is 0, which in OPC UA's
// Browse places no restriction on node class.
BrowseDescription browse_of(NodeId node, std::uint32_t class_mask = 0) {
    BrowseDescription d;
    d.node_id = std::move(node);
    d.browse_direction = BrowseDirection::Both;
    d.include_subtypes = true;
    d.node_class_mask = class_mask;
    d.result_mask = 0x3F;
    return d;
}

// The node of namespace 0 holding the most references.
NodeId busiest_ns0_node(const AddressSpace& space) {
    NodeId busiest;
    std::size_t most = 0;
    // Scans numeric ids 1 to 39999 of namespace 0. The strict > keeps the first node found among
    // any with equal counts.
    for (std::uint32_t i = 1; i < 40000; ++i) {
        if (const Node* node = space.find(NodeId::numeric(i));
            node != nullptr && node->references().size() > most) {
            most = node->references().size();
            busiest = node->node_id();
        }
    }
    std::printf("busiest node of namespace 0: i=%u with %zu references\n", *busiest.as_numeric(),
                most);
    return busiest;
}

}  // namespace

int main() {
    Bench bench = make_bench();
    const ServerLimits limits;
    const NodeId busiest = busiest_ns0_node(*bench.state->address_space()->read());

    // Translate: a null reference type with every subtype, alternating forward and inverse
    // between two names, as long as the bound lets a path be.
    auto alternating = [&](NodeId start, QualifiedName there, QualifiedName back) {
        BrowsePath path;
        path.starting_node = std::move(start);
        for (std::size_t i = 0; i < limits.max_relative_path_elements; ++i) {
            RelativePathElement e;
            e.is_inverse = i % 2 == 1;
            e.target_name = i % 2 == 0 ? there : back;
            path.relative_path.elements.push_back(e);
        }
        return path;
    };
    struct PathCase {
        const char* what;
        BrowsePath path;
    };
    const PathCase paths[] = {
        {"Translate(limit) Structure <-> Argument",
         alternating(NodeId::numeric(id::Structure), QualifiedName(0, "Argument"),
                     QualifiedName(0, "Structure"))},
        {"Translate(limit) hub <-> every leaf",
         alternating(NodeId::string(bench.ns, "Hub"), QualifiedName(bench.ns, "Leaf"),
                     QualifiedName(bench.ns, "Hub"))},
        {"Translate(limit) BaseDataVariableType <-> every leaf",
         alternating(NodeId::numeric(id::BaseDataVariableType), QualifiedName(bench.ns, "Leaf"),
                     QualifiedName(0, "BaseDataVariableType"))},
    };
    for (const auto& c : paths) {
        TranslateBrowsePathsToNodeIdsRequest request;
        request.request_header = bench.header();
        // Fills the request to the per-call limit with copies of one path, then measures again
        // with a single path to compare step counts and times.
        request.browse_paths.assign(limits.max_nodes_per_translate, c.path);
        measure(bench, c.what, request);
        request.browse_paths.resize(1);
        measure(bench, "  one path of it", request);
    }

    struct BrowseCase {
        const char* what;
        BrowseDescription description;
        std::size_t count;
    };
    // Covers four cases: the busiest standard node, a single hub browse, hub browses whose class
    // mask filters out every leaf, and the Server object. Each is repeated to the browse limit
    // except the single one.
    const BrowseCase browses[] = {
        {"Browse(limit) of the busiest ns0 node", browse_of(busiest), limits.max_nodes_per_browse},
        {"Browse(1) of the hub, every reference", browse_of(NodeId::string(bench.ns, "Hub")), 1},
        {"Browse(limit) of the hub, none passes the mask",
         browse_of(NodeId::string(bench.ns, "Hub"), static_cast<std::uint32_t>(NodeClass::Method)),
         limits.max_nodes_per_browse},
        {"Browse(limit) of the Server object", browse_of(NodeId::numeric(id::Server)),
         limits.max_nodes_per_browse},
    };
    for (const auto& c : browses) {
        BrowseRequest request;
        request.request_header = bench.header();
        request.nodes_to_browse.assign(c.count, c.description);
        measure(bench, c.what, request);
    }

    ReadRequest read;
    read.request_header = bench.header();
    read.timestamps_to_return = TimestampsToReturn::Both;
    // Item i reads leaf i. The attribute id cycles 1, 2, … 22 and wraps back to 1, because 22 % 22
    // + 1 = 1.
    for (std::uint32_t attribute = 1; read.nodes_to_read.size() < limits.max_nodes_per_read;
         attribute = attribute % 22 + 1) {
        ReadValueId item;
        item.node_id =
            NodeId::string(bench.ns, "Reactor.Leaf" + std::to_string(read.nodes_to_read.size()));
        item.attribute_id = attribute;
        read.nodes_to_read.push_back(item);
    }
    measure(bench, "Read(limit) of leaves, attributes in turn", read);
    // Repeats the same node and attribute in every item, up to the read limit.
    read.nodes_to_read.assign(limits.max_nodes_per_read, ReadValueId{});
    for (auto& item : read.nodes_to_read) {
        item.node_id = NodeId::numeric(id::Server_ServerStatus);
        item.attribute_id = 13;
    }
    measure(bench, "Read(limit) of ServerStatus", read);

    WriteRequest write;
    write.request_header = bench.header();
    // Writes the value i, converted to double, to leaf i, for as many leaves as the write limit
    // allows.
    for (std::size_t i = 0; i < limits.max_nodes_per_write; ++i) {
        WriteValue item;
        item.node_id = NodeId::string(bench.ns, "Reactor.Leaf" + std::to_string(i));
        item.attribute_id = 13;
        item.value = DataValue(Variant(static_cast<double>(i)));
        write.nodes_to_write.push_back(item);
    }
    measure(bench, "Write(limit) of leaves", write);
    return 0;
}
