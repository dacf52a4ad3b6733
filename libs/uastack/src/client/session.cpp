/*
 * Forwards the public session calls to a shared SessionCore. browse, read and write each fill in a
 * request, send it through SessionCore::call and either return the response's results or pass its
 * status on. Destroying the handle asks the core to release, which closes the session with the
 * server.
 */
#include "uastack/client/session.hpp"

#include "session_core.hpp"

namespace uastack::client {

Session::Session(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

Session::~Session() {
    // Only asks the core to end; the core can outlive this handle through its other owners while
    // it closes.
    core_->release();
}

runtime::Task<bool> Session::wait_for_connection() {
    // The core pointer is copied into the coroutine frame so the core stays alive through the wait
    // even if this Session is destroyed meanwhile.
    auto core = core_;
    co_return co_await core->wait_for_connection();
}

SessionState Session::state() const {
    return core_->state();
}

StatusCode Session::last_error() const {
    return core_->last_error();
}

runtime::Task<runtime::Result<std::vector<BrowseResult>, StatusCode>> Session::browse(
    std::vector<BrowseDescription> nodes_to_browse, uint32_t max_references_per_node) {
    // Copied for the same reason as in wait_for_connection.
    auto core = core_;
    BrowseRequest request;
    request.requested_max_references_per_node = max_references_per_node;
    request.nodes_to_browse = std::move(nodes_to_browse);
    // A failed call, a bad service result or a fault all come back as the error status.
    auto response = co_await detail::SessionCore::call<BrowseResponse>(core, std::move(request));
    if (!response) {
        co_return runtime::Err(response.error());
    }
    co_return std::move(response->results);
}

runtime::Task<runtime::Result<std::vector<DataValue>, StatusCode>> Session::read(
    std::vector<ReadValueId> nodes_to_read, TimestampsToReturn timestamps_to_return,
    double max_age) {
    auto core = core_;
    ReadRequest request;
    // In milliseconds, as OPC UA defines it; 0 asks for a fresh value.
    request.max_age = max_age;
    request.timestamps_to_return = timestamps_to_return;
    request.nodes_to_read = std::move(nodes_to_read);
    auto response = co_await detail::SessionCore::call<ReadResponse>(core, std::move(request));
    if (!response) {
        co_return runtime::Err(response.error());
    }
    // Only the whole call's failure becomes an error; per-node statuses stay inside the returned
    // values.
    co_return std::move(response->results);
}

runtime::Task<runtime::Result<std::vector<StatusCode>, StatusCode>> Session::write(
    std::vector<WriteValue> nodes_to_write) {
    auto core = core_;
    WriteRequest request;
    request.nodes_to_write = std::move(nodes_to_write);
    auto response = co_await detail::SessionCore::call<WriteResponse>(core, std::move(request));
    if (!response) {
        co_return runtime::Err(response.error());
    }
    // One status per written node, in request order.
    co_return std::move(response->results);
}

}  // namespace uastack::client
