#pragma once

// The arguments the command tests pass again and again.

#include <nlohmann/json.hpp>

#include <string>

namespace quorvane::test {

// A two-register device profile of the reactor: one simulated number, one boolean.
inline nlohmann::json reactor_profile() {
    return nlohmann::json::parse(R"({
        "id": "reactor", "name": "Reactor", "description": "test",
        "registers": [
            {"nodeId": "ns=2;s=Reactor.Temperature", "name": "Temperature", "dataType": "Double",
             "base": 185.4, "variance": 1.2, "noise": 0.3, "period": 25000, "min": 175, "max": 195,
             "isBool": false},
            {"nodeId": "ns=2;s=Reactor.Status.Running", "name": "Running", "dataType": "Boolean",
             "base": 1, "variance": 0, "noise": 0, "period": 1000, "min": null, "max": null,
             "isBool": true}
        ]})");
}

// The connection settings the page sends for an anonymous session without security.
inline nlohmann::json client_config(const std::string& url) {
    return {{"endpoint_url", url}, {"security_policy", "None"}, {"security_mode", "None"},
            {"username", nullptr}, {"password", nullptr},       {"poll_interval_ms", 1000}};
}

}  // namespace quorvane::test
