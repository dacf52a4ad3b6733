#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/executor.hpp"
#include "runtime/result.hpp"
#include "uastack/messages.hpp"
#include "uastack/types.hpp"

namespace uastack::client {

namespace detail {
class SessionCore;
}

enum class SessionState {
    Connecting,  // the event loop has not connected yet, or is trying again
    Connected,   // the session is activated; service calls go out
    Ended,  // the session will not (or no longer) connect; its event loop has ended or is ending
};

// A session with one server. Made by Client::new_session; its event loop does all the wire work.
// Service calls may be made from any task; each waits at most the client's request time-out.
// When the last shared_ptr to it is released, the session is closed with the server
// (CloseSession, CloseSecureChannel) and its event loop ends.
class Session {
  public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Waits until the session is connected (true) or will not connect (false).
    runtime::Task<bool> wait_for_connection();

    SessionState state() const;
    // Why the session is not connected (Good while connecting for the first time or connected).
    StatusCode last_error() const;

    // Failures of a call are one status code: BadNotConnected while (re)connecting and
    // BadSessionClosed once ended (both at once, nothing is sent), BadTimeout after the request
    // time-out, BadConnectionClosed when the connection is lost meanwhile, the ServiceFault's
    // code, or the response header's bad service result (e.g. BadSessionIdInvalid, after which
    // the session counts as lost).
    runtime::Task<runtime::Result<std::vector<BrowseResult>, StatusCode>> browse(
        std::vector<BrowseDescription> nodes_to_browse, uint32_t max_references_per_node);
    runtime::Task<runtime::Result<std::vector<DataValue>, StatusCode>> read(
        std::vector<ReadValueId> nodes_to_read, TimestampsToReturn timestamps_to_return,
        double max_age);
    runtime::Task<runtime::Result<std::vector<StatusCode>, StatusCode>> write(
        std::vector<WriteValue> nodes_to_write);

  private:
    friend class Client;
    explicit Session(std::shared_ptr<detail::SessionCore> core);

    std::shared_ptr<detail::SessionCore> core_;
};

}  // namespace uastack::client
