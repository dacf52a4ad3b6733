#pragma once

// The node-opcua peers of the end-to-end tests (scripts in tests/interop/commands).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "qv_test/node_process.hpp"

namespace quorvane::test {

// The browse-and-read result of peer_client.js against `url`: [{nodeId, name, value}, ...].
inline nlohmann::json peer_read_all(const std::string& url) {
    const auto run = qv_test::run_node("commands/peer_client.js", {url});
    if (!run.ok()) {
        ADD_FAILURE() << "peer_client.js failed (exit " << run.exit_code << ") " << run.error
                      << ": " << run.output;
        return nlohmann::json();
    }
    // node-opcua may print its own notices; the result is the line that starts with '['.
    const auto result = run.line_starting("[");
    if (!result) {
        ADD_FAILURE() << "peer_client printed no result: " << run.output;
        return nlohmann::json();
    }
    return nlohmann::json::parse("[" + *result);
}

// peer_server.js on a free port, alive from construction to destruction.
class PeerServer : public qv_test::NodeServer {
  public:
    PeerServer() : NodeServer("commands/peer_server.js", {"0"}) { EXPECT_EQ(error(), ""); }
    std::string url() const { return NodeServer::url("", "localhost"); }
};

}  // namespace quorvane::test
