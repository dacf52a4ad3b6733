// The built-in server's memory under peers that hold it: each case starts the command harness
// (the application's back end) in a child process, starts its server on a loopback port, lets
// peers of ours hold answers or unfinished messages there, and reads the child's peak resident
// set (VmHWM) and what it holds at the end. Meanwhile a newcomer connects, opens a session and
// reads; its time is shown beside the figures.
//
//   memory_bench [--harness PATH] [CASE...]
//
// CASE is one of the names below (all by default). --harness measures another build's harness,
// such as one of the code before a change. Every wait is bounded; the peers use loopback only.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness_server.hpp"
#include "hostile_peers.hpp"
#include "qv_test/raw_client.hpp"
#include "qv_test/sockets.hpp"
#include "uastack/node_ids.hpp"

namespace {

using bench::fail;
using bench::greedy_peer;
using bench::Resident;
using Clock = std::chrono::steady_clock;
using uastack::server::testing::greedy_browse_request;
using uastack::server::testing::RawClient;
namespace id = uastack::id;

constexpr std::size_t kMiB = 1024 * 1024;
// The largest Browse of the base object type whose answer the server still sends (15.5 MiB of
// its 16 MiB maximum), and one it refuses.
constexpr std::size_t kLargestBrowse = 3600;
constexpr std::size_t kRefusedBrowse = 10000;
constexpr std::size_t kUnfinishedMessage = 15 * kMiB;
// How long a peer's effect is waited for at most.
constexpr auto kPeerWait = std::chrono::seconds(60);

uastack::ReadRequest read_state(RawClient& client) {
    uastack::ReadRequest read;
    read.request_header = client.header();
    uastack::ReadValueId item;
    item.node_id = uastack::NodeId::numeric(id::Server_ServerStatus_State);
    item.attribute_id = static_cast<std::uint32_t>(uastack::AttributeId::Value);
    read.nodes_to_read.push_back(item);
    return read;
}

// Sends the chunks of `request`; `behind` numbers them that many below what the client counts,
// for chunks held back (never sent) before them.
bool send(RawClient& peer, const uastack::AnyMessage& request, std::uint32_t behind) {
    for (auto chunk : peer.message_chunks(request)) {
        // header (8), channel id, token id, then the sequence number
        std::uint32_t sequence = 0;
        for (int i = 0; i < 4; ++i) {
            sequence |= std::uint32_t{chunk[16 + i]} << (8 * i);
        }
        sequence -= behind;
        for (int i = 0; i < 4; ++i) {
            chunk[16 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
        }
        if (!peer.send_raw(chunk)) {
            return false;
        }
    }
    return true;
}

// Sends a Browse of the largest accepted size and does not read its answer.
bool ask_and_not_read(RawClient& peer, std::uint32_t behind) {
    return send(peer, greedy_browse_request(peer, kLargestBrowse), behind);
}

// Sends all of a Write of about 15 MiB but its last chunk (one chunk held back); true when the
// server took it: a Read sent after it is answered, as the connection works through its input
// in order.
bool hold_unfinished(RawClient& peer) {
    uastack::WriteRequest write;
    write.request_header = peer.header();
    uastack::WriteValue item;
    item.node_id = uastack::NodeId::numeric(id::Server_ServerStatus_State);
    item.attribute_id = static_cast<std::uint32_t>(uastack::AttributeId::Value);
    item.value = uastack::DataValue(uastack::Variant(std::string(kUnfinishedMessage, 'x')));
    write.nodes_to_write.push_back(std::move(item));
    auto chunks = peer.message_chunks(write);
    if (chunks.size() < 2) {
        fail("the unfinished message does not fit the server's limits");
    }
    chunks.pop_back();
    for (const auto& chunk : chunks) {
        if (!peer.send_raw(chunk)) {
            return false;  // refused and closed
        }
    }
    if (!send(peer, read_state(peer), 1)) {
        return false;
    }
    auto answer = peer.read_answer();
    return answer && std::holds_alternative<uastack::ReadResponse>(*answer);
}

struct Newcomer {
    bool served = false;
    double ms = 0;
};

// A client that connects, opens a session and reads while the peers hold what they hold.
Newcomer newcomer(std::uint16_t port) {
    const auto start = Clock::now();
    RawClient client(port);
    Newcomer out;
    if (client.connect_session()) {
        auto answer = client.call(read_state(client));
        out.served = answer && std::holds_alternative<uastack::ReadResponse>(*answer);
    }
    out.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return out;
}

struct Figures {
    Resident before;
    Resident peak;   // peak: VmHWM; now: VmRSS with the peers still there
    Resident after;  // a while after the peers closed
    std::optional<Newcomer> newcomer;
    std::string note;
};

struct Case {
    const char* name;
    const char* what;
    // Does the case's work against the server; returns the peers to keep until measured, and
    // a note.
    std::function<std::vector<std::unique_ptr<RawClient>>(std::uint16_t, std::string&)> run;
    bool with_newcomer;
};

Figures measure(const std::string& harness, const Case& c) {
    bench::HarnessServer server(harness);
    Figures figures;
    {
        // One ordinary exchange first, so that what the first connection costs is in the floor.
        Newcomer warm = newcomer(server.port());
        if (!warm.served) {
            fail("the server does not serve an ordinary client");
        }
    }
    figures.before = server.resident();
    {
        auto peers = c.run(server.port(), figures.note);
        bench::settle(server);
        if (c.with_newcomer) {
            figures.newcomer = newcomer(server.port());
        }
        figures.peak = server.resident();
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    figures.after = server.resident();
    return figures;
}

std::vector<std::unique_ptr<RawClient>> one_browse(std::uint16_t port, std::size_t count,
                                                   std::string& note) {
    auto peer = greedy_peer(port);
    if (!peer) {
        fail("a peer found no session");
    }
    if (!send(*peer, greedy_browse_request(*peer, count), 0)) {
        fail("a peer could not send its Browse");
    }
    // The answer's chunks, decoded only when small (a refusal).
    std::vector<std::uint8_t> first;
    std::size_t bytes = 0;
    for (;;) {
        auto chunk = peer->read_chunk();
        if (!chunk) {
            note = "no answer";
            return {};
        }
        bytes += chunk->size();
        if (first.empty()) {
            first = *chunk;
        }
        if ((*chunk)[3] != 'C') {
            break;
        }
    }
    note = "answered, " + std::to_string(bytes) + " bytes";
    uastack::transport::ChunkAssembler assembler;
    auto whole = assembler.add_chunk(first);
    if (whole && whole->has_value()) {
        auto message = uastack::decode_message((*whole)->body);
        if (const auto* fault = message ? std::get_if<uastack::ServiceFault>(&*message) : nullptr) {
            note = fault->response_header.service_result.name() + ", " + std::to_string(bytes) +
                   " bytes";
        }
    }
    return {};
}

// `count` peers, each holding an unfinished message when `unfinished`, then asking for the
// largest Browse and not reading when `unread`.
std::vector<std::unique_ptr<RawClient>> holding_peers(std::uint16_t port, int count,
                                                      bool unfinished, bool unread,
                                                      std::string& note) {
    std::vector<std::unique_ptr<RawClient>> peers;
    int refused = 0;
    int no_session = 0;
    for (int i = 0; i < count; ++i) {
        auto peer = greedy_peer(port);
        if (!peer) {
            ++no_session;
            continue;
        }
        bool held = true;
        if (unfinished) {
            held = hold_unfinished(*peer);
        }
        if (held && unread) {
            held = ask_and_not_read(*peer, unfinished ? 1 : 0);
        }
        refused += held ? 0 : 1;
        peers.push_back(std::move(peer));
    }
    if (unread) {
        // An answer begun (or the end of a refused connection) shows the request was taken.
        for (const auto& peer : peers) {
            (void)qv_test::readable_within(
                peer->socket().native_handle(),
                std::chrono::duration_cast<std::chrono::milliseconds>(kPeerWait));
        }
    }
    note = std::to_string(count - refused - no_session) + " of " + std::to_string(count) +
           " peers held theirs";
    if (no_session > 0) {
        note += ", " + std::to_string(no_session) + " without a session";
    }
    return peers;
}

const Case kCases[] = {
    {"refused-browse", "one Browse of 10,000 x BaseObjectType, refused",
     [](std::uint16_t port, std::string& note) { return one_browse(port, kRefusedBrowse, note); },
     false},
    {"largest-browse", "one Browse of 3,600 x BaseObjectType, answered",
     [](std::uint16_t port, std::string& note) { return one_browse(port, kLargestBrowse, note); },
     false},
    {"unread-32", "32 peers asking for that Browse and not reading",
     [](std::uint16_t port, std::string& note) {
         return holding_peers(port, 32, false, true, note);
     },
     true},
    {"unfinished-32", "32 peers each holding an unfinished 15 MiB message",
     [](std::uint16_t port, std::string& note) {
         return holding_peers(port, 32, true, false, note);
     },
     true},
    {"both-63", "63 peers holding an unfinished 15 MiB message and not reading that Browse",
     [](std::uint16_t port, std::string& note) {
         return holding_peers(port, 63, true, true, note);
     },
     true},
};

double mb(std::size_t bytes) {
    return static_cast<double>(bytes) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    std::string harness = QV_HARNESS;
    std::vector<std::string> chosen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--harness" && i + 1 < argc) {
            harness = argv[++i];
        } else {
            chosen.push_back(arg);
        }
    }
    std::printf("harness: %s\n", harness.c_str());
    std::printf("%-15s %9s %9s %9s %9s %10s  %s\n", "case", "floor MB", "peak MB", "held MB",
                "after MB", "newcomer", "what happened");
    for (const auto& c : kCases) {
        if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), c.name) == chosen.end()) {
            continue;
        }
        const Figures f = measure(harness, c);
        std::string newcomer = "-";
        if (f.newcomer) {
            char text[32];
            std::snprintf(text, sizeof text, "%s %.0f ms", f.newcomer->served ? "ok" : "FAILED",
                          f.newcomer->ms);
            newcomer = text;
        }
        std::printf("%-15s %9.0f %9.0f %9.0f %9.0f %10s  %s: %s\n", c.name, mb(f.before.now),
                    mb(f.peak.peak), mb(f.peak.now), mb(f.after.now), newcomer.c_str(), c.what,
                    f.note.c_str());
        std::fflush(stdout);
    }
    return 0;
}
