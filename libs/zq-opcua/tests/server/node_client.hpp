#pragma once

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace zq_test {

struct NodeRun {
    int exit_code = -1;
    std::string output;  // standard output of the script
    nlohmann::json json() const { return nlohmann::json::parse(output, nullptr, false); }
};

// Runs the independent node-opcua client against `url`. A missing node or node_modules makes
// the script fail, and with it the test.
inline NodeRun run_node_client(const std::string& url, const std::string& arguments) {
    const std::string command =
        "node '" QV_INTEROP_DIR "/zq-server/client.js' '" + url + "' " + arguments;
    NodeRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        run.output.append(buffer.data(), got);
    }
    const int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace zq_test
