#pragma once

// The local endpoints of an application's own client connections, each with the executor its
// client runs on. The application's own server looks a peer up here when it accepts it: a
// connection of its own client is served on that client's thread (a request and its answer then
// cost no thread hand-off), any other peer is an outside one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace uastack::transport {

class OwnClients : public std::enable_shared_from_this<OwnClients> {
  public:
    using Endpoint = boost::asio::ip::tcp::endpoint;

    // Removes its endpoint again when released; movable, not copyable.
    class Entry {
      public:
        Entry() = default;
        Entry(Entry&& other) noexcept;
        Entry& operator=(Entry&& other) noexcept;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() { release(); }
        void release();

      private:
        friend class OwnClients;
        Entry(std::weak_ptr<OwnClients> owner, Endpoint endpoint)
            : owner_(std::move(owner)), endpoint_(endpoint) {}
        std::weak_ptr<OwnClients> owner_;
        Endpoint endpoint_;
    };

    static std::shared_ptr<OwnClients> create() {
        return std::shared_ptr<OwnClients>(new OwnClients);
    }

    // Records the bound local endpoint of a client socket before it connects.
    Entry add(const Endpoint& local, boost::asio::any_io_executor executor);
    // The executor of the own client whose local endpoint `peer` is, as the server sees it.
    std::optional<boost::asio::any_io_executor> find(const Endpoint& peer) const;

  private:
    OwnClients() = default;
    void remove(const Endpoint& local);

    mutable std::mutex mutex_;
    std::vector<std::pair<Endpoint, boost::asio::any_io_executor>> entries_;
};

}  // namespace uastack::transport
