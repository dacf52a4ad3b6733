#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <utility>

namespace runtime::detail {

// A parked completion handler. Waking it posts it to its own executor, so a waiter never resumes
// inside the call that released it.
class Wakeup {
  public:
    template <class Handler>
    explicit Wakeup(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

    void post() && { std::exchange(impl_, nullptr)->post(); }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void post() = 0;
    };
    template <class Handler>
    struct Impl final : Base {
        explicit Impl(Handler h) : handler(std::move(h)) {}
        void post() override {
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, std::move(handler));
        }
        Handler handler;
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace runtime::detail
