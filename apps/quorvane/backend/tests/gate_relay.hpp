/*
 * Accepts loopback connections on a free port and parks each one in its own pump thread until
 * `open()` is called. Each pump then dials `upstream_port_` on loopback and copies bytes both
 * ways. The acceptor thread adds pumps to `pumps_` under `mutex_`, while the test reads the atomic
 * counters from its own thread. Every loop checks `stop_` at least once per 20 ms tick, so the
 * destructor's joins end within about one tick.
 */
#pragma once

// A loopback TCP relay to a server that holds every connection until the test opens it: a server
// that answers a connect as late as the test wants. It counts the connections it passed on and
// those of them that have closed since.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace quorvane::test {

class GateRelay {
  public:
    // If any setup step fails, the constructor returns with `port_` still 0 and no acceptor
    // thread; the destructor copes with both, since it checks `joinable()` and `listener_ >= 0`.
    explicit GateRelay(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, kBacklog) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    GateRelay(const GateRelay&) = delete;
    GateRelay& operator=(const GateRelay&) = delete;
    // The acceptor is joined first so `pumps_` can no longer grow while the list is joined under
    // the lock; pumps still held at the gate see `stop_` and leave without dialing.
    ~GateRelay() {
        stop_ = true;
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        std::lock_guard lock(mutex_);
        for (auto& pump : pumps_) {
            pump.join();
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }

    // 0 when the relay could not listen.
    std::uint16_t port() const { return port_; }
    // Lets held and later connections through.
    void open() { open_ = true; }
    // Connections accepted, held or passed on.
    int held() const { return held_; }
    int relayed() const { return relayed_; }
    int closed_after_relay() const { return closed_after_relay_; }

  private:
    static constexpr int kBacklog = 8;
    static constexpr int kTickMs = 20;
    static constexpr std::size_t kChunk = 64 * 1024;

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    // A blocking `accept` would never notice `stop_`; polling with a `kTickMs` timeout bounds the
    // wait at 20 ms.
    void accept_loop() {
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, kTickMs) <= 0) {
                continue;
            }
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            // The count rises at accept, before the gate, so a test can wait for `held() == 1` to
            // know its client has reached the relay and is parked.
            ++held_;
            std::lock_guard lock(mutex_);
            pumps_.emplace_back([this, client] { relay(client); });
        }
    }

    // Holds `client` until the gate opens, then copies both ways until either side closes.
    void relay(int client) {
        // The gate is a sleep loop on `open_`, so a pump leaves it up to 20 ms after `open()` is
        // called.
        while (!open_ && !stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
        }
        const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(upstream_port_);
        // On stop or a failed dial, the client is closed without counting it in `relayed_` or
        // `closed_after_relay_`.
        if (stop_ || upstream < 0 ||
            ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (upstream >= 0) {
                ::close(upstream);
            }
            return;
        }
        ++relayed_;
        char buffer[kChunk];
        pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        bool alive = true;
        while (alive && !stop_) {
            if (::poll(ends, 2, kTickMs) <= 0) {
                continue;
            }
            // Both directions are served in one pass. An orderly close shows up as readable (or
            // `POLLHUP`) and `recv` returns 0, which ends the session just as an error or a short
            // send does.
            for (int from = 0; from < 2 && alive; ++from) {
                if ((ends[from].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                const ssize_t got = ::recv(ends[from].fd, buffer, sizeof buffer, 0);
                // `MSG_NOSIGNAL` keeps a send to an end that has already closed from raising
                // `SIGPIPE` in the test process.
                alive = got > 0 && ::send(ends[1 - from].fd, buffer, static_cast<std::size_t>(got),
                                          MSG_NOSIGNAL) == got;
            }
        }
        ::close(client);
        ::close(upstream);
        // Pumps ended by the destructor are not counted, so `closed_after_relay()` counts only
        // sessions closed by one of the two ends.
        if (!stop_) {
            ++closed_after_relay_;
        }
    }

    const std::uint16_t upstream_port_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> open_{false};
    std::atomic<int> held_{0};
    std::atomic<int> relayed_{0};
    std::atomic<int> closed_after_relay_{0};
    std::mutex mutex_;
    std::list<std::thread> pumps_;
    std::thread acceptor_;
};

}  // namespace quorvane::test
