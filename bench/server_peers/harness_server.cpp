#include "harness_server.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// The state TCP reports for a socket whose peer has closed and which we have not.
constexpr std::string_view kCloseWait = "08";

}  // namespace

void fail(const std::string& why) {
    std::fprintf(stderr, "server_peers: %s\n", why.c_str());
    std::exit(1);
}

Resident resident_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    Resident out;
    std::string line;
    while (std::getline(status, line)) {
        auto kib = [&line] { return std::stoull(line.substr(6)) * 1024; };
        if (line.rfind("VmHWM:", 0) == 0) {
            out.peak = kib();
        } else if (line.rfind("VmRSS:", 0) == 0) {
            out.now = kib();
        }
    }
    return out;
}

HarnessServer::HarnessServer(const std::string& harness) : process_({harness}) {
    if (!process_.running()) {
        fail("cannot start " + harness);
    }
    const std::string reply = command("server_start", R"({"port": 0})");
    std::smatch match;
    if (!std::regex_search(reply, match, std::regex(R"(opc\.tcp://[^:"]+:(\d+))"))) {
        fail("server_start: " + reply);
    }
    port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
}

double HarnessServer::cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(process_.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> field;
    for (std::string f; fields >> f && field.size() < 13;) {
        field.push_back(f);
    }
    if (field.size() < 13) {
        return 0;
    }
    // utime and stime, the 14th and 15th fields of the whole line.
    const double ticks = std::stod(field[11]) + std::stod(field[12]);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int HarnessServer::sockets_in_close_wait() const {
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, ":%04X", port_);
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (local.size() > 5 && local.compare(local.size() - 5, 5, port_hex) == 0 &&
                state == kCloseWait) {
                ++count;
            }
        }
    }
    return count;
}

std::string HarnessServer::command(std::string_view name, std::string_view args) {
    const std::string line = "{\"id\": " + std::to_string(next_id_++) + ", \"cmd\": \"" +
                             std::string(name) + "\", \"args\": " + std::string(args) + "}";
    return process_.round_trip(line);
}

double HarnessServer::timed_command(std::string_view name, std::string_view args) {
    const auto start = Clock::now();
    const std::string reply = command(name, args);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (reply.find("\"ok\":true") == std::string::npos) {
        fail(std::string(name) + ": " + reply);
    }
    return ms;
}

void settle(const HarnessServer& server, std::chrono::milliseconds settled,
            std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    std::size_t highest = 0;
    auto since = Clock::now();
    while (Clock::now() < end && Clock::now() - since < settled) {
        const std::size_t now = server.resident().now;
        if (now > highest) {
            highest = now;
            since = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace bench
