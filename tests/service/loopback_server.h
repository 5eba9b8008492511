#pragma once

// A small occupant of a loopback port for the port-choice tests: it accepts connections one at
// a time, reads the request and answers as told.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace quorvane::testing {

enum class Answer {
    reply_and_close,  // send the reply, then close
    reply_and_reset,  // send the reply, then close with a reset (no TIME_WAIT left behind)
    reply_and_stay,   // send the reply, then keep the connection open without a word
    silent,           // read the request, never answer
    stream,           // send the reply, then spaces without end
    drip,             // send the reply, then one space every 100 ms for up to 10 s
    none,             // bound and listening, never accepts
};

class LoopbackServer {
  public:
    // Port 0: an ephemeral port.
    LoopbackServer(std::uint16_t port, std::string reply, Answer answer = Answer::reply_and_close)
        : reply_(std::move(reply)), answer_(answer) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Other tests' closed connections may linger on the fixed ports.
        const int reuse = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0) {
            std::abort();
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
        if (answer_ != Answer::none) thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        stopping_ = true;
        (void)!::write(wake_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string last_request() const {
        std::lock_guard guard(lock_);
        return request_;
    }

  private:
    // False when woken for the stop.
    bool wait_readable(int fd, int timeout_ms) {
        pollfd watched[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ::poll(watched, 2, timeout_ms);
        return ready > 0 && (watched[0].revents != 0) && !stopping_;
    }

    void serve() {
        while (!stopping_) {
            if (!wait_readable(listener_, -1)) return;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            handle(connection);
            ::close(connection);
        }
    }

    void handle(int connection) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && wait_readable(connection, 3000)) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        {
            std::lock_guard guard(lock_);
            request_ = request;
        }
        if (answer_ == Answer::silent) {
            wait_readable(wake_[0], 10000);
            return;
        }
        send_all(connection, reply_);
        if (answer_ == Answer::reply_and_reset) {
            reset_on_close(connection);
        } else if (answer_ == Answer::reply_and_stay) {
            wait_readable(wake_[0], 10000);
        } else if (answer_ == Answer::drip) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < end) {
                wait_readable(wake_[0], 100);
                if (stopping_ || !send_all(connection, " ")) break;
            }
        } else if (answer_ == Answer::stream) {
            const std::string spaces(64 * 1024, ' ');
            while (!stopping_ && send_all(connection, spaces)) {
            }
        }
    }

    // An abortive close: the port is not left in TIME_WAIT, where the next test could not bind
    // it for a minute. The client still reads the reply before it sees the reset.
    static void reset_on_close(int connection) {
        linger abort{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }

    static bool send_all(int connection, const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t now =
                ::send(connection, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (now <= 0) return false;
            sent += static_cast<std::size_t>(now);
        }
        return true;
    }

    std::string reply_;
    Answer answer_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    std::string request_;
    std::thread thread_;
};

// A port that was free a moment ago (the kernel's choice of an ephemeral one).
inline std::uint16_t free_ephemeral_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

}  // namespace quorvane::testing
