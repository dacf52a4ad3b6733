#pragma once

// The OPC UA implementation of the protocol-neutral client interface.

#include <runtime/async_mutex.hpp>
#include <runtime/executor.hpp>
#include <zq_opcua/opcua_client.hpp>
#include <zq_protocol/error.hpp>
#include <zq_protocol/traits.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zq_opcua::client {

using opcua_client::OpcUaProtocolClient;
using types::OpcUaConfig;
using types::OpcUaNode;
using types::OpcUaValue;
using zq_protocol::ProtocolError;
using zq_protocol::ProtocolResult;

// A connected OPC UA client. Copies share one connector. An operation holds the connector's lock
// only to take its session, never across the network: a write or a disconnect never waits for a
// read that is out.
class OpcUaClient {
  public:
    // The connector behind its lock.
    struct Inner {
        explicit Inner(OpcUaProtocolClient c) : client(std::move(c)) {}
        runtime::AsyncMutex mutex;
        OpcUaProtocolClient client;
    };

    // Connects a new client; a failure is ConnectionFailed with the connector's text.
    static runtime::Task<ProtocolResult<OpcUaClient>> connect(OpcUaConfig config);

    // Failures are ReadFailed with the connector's text, or ConnectionLost when the session or
    // its connection is gone (also after disconnect).
    runtime::Task<ProtocolResult<std::vector<OpcUaValue>>> read(const std::vector<OpcUaNode>& tags);
    // Failures are WriteFailed with the connector's text.
    runtime::Task<ProtocolResult<void>> write(const OpcUaNode& tag, OpcUaValue value);
    // Lets go of the session; never fails.
    runtime::Task<ProtocolResult<void>> disconnect();

    // OpcUaProtocolClient::browse_nodes; its error text is passed unwrapped.
    runtime::Task<runtime::Result<std::vector<OpcUaNode>, std::string>> browse_nodes();

    std::shared_ptr<Inner> inner;

  private:
    explicit OpcUaClient(std::shared_ptr<Inner> i) : inner(std::move(i)) {}
};

static_assert(zq_protocol::ProtocolClient<OpcUaClient, OpcUaConfig, OpcUaNode, OpcUaValue>);

}  // namespace zq_opcua::client
