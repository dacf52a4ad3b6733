#include "quorvane/shut_down.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "quorvane/reset.hpp"

namespace quorvane {

namespace {

runtime::Task<void> stop_everything(std::shared_ptr<AppState> state) {
    co_await reset_to_start(*state);
}

}  // namespace

void shut_down(const std::shared_ptr<AppState>& state, std::chrono::milliseconds limit) {
    auto stopped =
        boost::asio::co_spawn(state->executor, stop_everything(state), boost::asio::use_future);
    // A stop still going after the limit (a client whose peer does not answer) is cut short.
    stopped.wait_for(limit);
    runtime::shared_pool().shutdown();
}

}  // namespace quorvane
