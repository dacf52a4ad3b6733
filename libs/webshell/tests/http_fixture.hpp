/*
 * Runs a loopback HTTP server on a background thread for the lifetime of the object: each
 * connection is read up to the end of its headers, its request path is looked up in a table the
 * test fills with set(), and one canned response is written before the connection is closed. Every
 * path asked for is recorded, known or not, so tests can check what a client requested.
 */
#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests: answers GET requests from a table of paths.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webshell::testing {

struct CannedResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool announce_length = true;  // without it the body is sent until the connection closes
};

class HttpFixture {
  public:
    HttpFixture() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, which getsockname reads back so base_url can
        // name it.
        address.sin_port = 0;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 16);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpFixture() {
        // The flag is set before the socket is shut down, so the accept that then fails sends
        // serve around its loop to see the flag and return, and join can finish.
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void set(const std::string& path, CannedResponse response) {
        std::lock_guard lock(mutex_);
        responses_[path] = std::move(response);
    }

    std::vector<std::string> requested_paths() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }

  private:
    void serve() {
        while (!stopping_) {
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            std::string request;
            char buffer[4096];
            // Reads until the blank line that ends the headers or until the client stops sending;
            // any request body is not read.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = read(client, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // The path sits between the first two spaces, e.g. `GET /a?b=1 HTTP/1.1` gives
            // `/a?b=1`, so a query string is part of the lookup key.
            const auto first_space = request.find(' ');
            const auto second_space = request.find(' ', first_space + 1);
            const std::string path =
                first_space == std::string::npos
                    ? ""
                    : request.substr(first_space + 1, second_space - first_space - 1);
            // Paths with no canned entry get a plain-text 404.
            CannedResponse response{404, "not found", "text/plain"};
            {
                std::lock_guard lock(mutex_);
                requested_.push_back(path);
                if (auto it = responses_.find(path); it != responses_.end()) {
                    response = it->second;
                }
            }
            std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " X\r\n";
            reply += "Content-Type: " + response.content_type + "\r\n";
            if (response.announce_length) {
                reply += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            }
            reply += "Connection: close\r\n\r\n";
            if (response.status != 204) {
                reply += response.body;
            }
            // write may send fewer bytes than asked, so it loops until everything is sent or the
            // socket fails.
            for (std::size_t sent = 0; sent < reply.size();) {
                const ssize_t n = write(client, reply.data() + sent, reply.size() - sent);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            close(client);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, CannedResponse> responses_;
    std::vector<std::string> requested_;
};

}  // namespace webshell::testing
