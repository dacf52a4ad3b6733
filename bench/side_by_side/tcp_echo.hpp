#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/executor.hpp"

namespace bench {

// A loopback TCP echo: the floor of any request and its answer over a local connection. The
// echo serves on one executor; the client's socket lives on another.
class TcpEcho {
  public:
    TcpEcho(boost::asio::any_io_executor server, boost::asio::any_io_executor client,
            std::size_t message_size);
    ~TcpEcho();

    // One message there and back; run it on the client's executor.
    runtime::Task<void> round_trip();

  private:
    boost::asio::ip::tcp::socket socket_;
    std::vector<std::uint8_t> out_;
    std::vector<std::uint8_t> in_;
};

}  // namespace bench
