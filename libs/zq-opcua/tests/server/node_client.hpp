#pragma once

// The independent node-opcua client of the built-in server's tests
// (tests/interop/zq-server/client.js): `node client.js <url> <mode> <arguments...>`.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "qv_test/node_process.hpp"

namespace zq_test {

// Runs the client against `url` to its end. A missing node or node_modules makes the script
// fail, and with it the test.
inline qv_test::NodeRun run_node_client(const std::string& url,
                                        std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), url);
    return qv_test::run_node("zq-server/client.js", arguments);
}

// The client's one result line; a discarded value when it printed none.
inline nlohmann::json result_of(const qv_test::NodeRun& run) {
    return nlohmann::json::parse(run.output, nullptr, false);
}

}  // namespace zq_test
