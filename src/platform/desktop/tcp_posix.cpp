// POSIX-only code: loopback TCP sockets.

#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/os_error.h"

namespace quorvane::platform {

namespace {

// Owns one IPv4 stream socket, opened close-on-exec so spawned children do not inherit it. A
// failed socket() leaves fd_ at -1, which valid() reports and the destructor skips.
class Socket {
  public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Switches the socket to non-blocking mode, polls for writability until the deadline, then reads
// SO_ERROR for the outcome. Only on success are the original file flags restored, so later sends
// and receives block again.
Result<void> connect_within(const Socket& socket, std::uint16_t port,
                            std::chrono::milliseconds timeout) {
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return make_error(last_os_error_text());
    }
    const sockaddr_in address = loopback(port);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect that is still under way, and
        // any other errno is a real failure. A connect that succeeds at once skips the wait
        // entirely.
        if (errno != EINPROGRESS) return make_error(last_os_error_text());
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The time left is recomputed on each pass, so a poll interrupted by a signal resumes
            // with only what remains: with a 5000 ms limit and EINTR after 1200 ms, the next poll
            // waits about 3800 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return make_error("connection timed out");
            pollfd watched{socket.get(), POLLOUT, 0};
            const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return make_error(last_os_error_text());
            if (ready == 0) return make_error("connection timed out");
            break;
        }
        // Writability only says the attempt has finished. SO_ERROR says whether it succeeded, for
        // example ECONNREFUSED when nothing listens on the port.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return make_error(last_os_error_text());
        }
        if (error != 0) return make_error(os_error_text(error));
    }
    if (::fcntl(socket.get(), F_SETFL, flags) != 0) return make_error(last_os_error_text());
    return {};
}

}  // namespace

// Probes the port with a throwaway socket that closes on return. The result is true only when the
// setsockopt, bind and listen steps all succeed, and false as well when no socket can be made.
bool loopback_port_is_free(std::uint16_t port) {
    Socket socket;
    if (!socket.valid()) return false;
    // Address reuse lets the bind pass the TIME_WAIT leftovers of the last run's connections
    // (its service listened with address reuse too), while a live listener still fails it.
    const int reuse = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        return false;
    }
    const sockaddr_in address = loopback(port);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    return ::listen(socket.get(), 128) == 0;
}

Result<std::string> loopback_exchange(std::uint16_t port, std::string_view request,
                                      const ExchangeLimits& limits) {
    Socket socket;
    if (!socket.valid()) return make_error(last_os_error_text());
    if (auto connected = connect_within(socket, port, limits.connect_timeout); !connected) {
        return make_error(connected.error());
    }

    // SO_RCVTIMEO takes a timeval, so the time-out is split into whole seconds and leftover
    // microseconds: 2500 ms becomes 2'500'000 µs, which is 2 s plus 500'000 µs.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(limits.receive_timeout).count();
    timeval receive_timeout{static_cast<time_t>(micros / 1'000'000),
                            static_cast<suseconds_t>(micros % 1'000'000)};
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &receive_timeout,
                     sizeof receive_timeout) != 0) {
        return make_error(last_os_error_text());
    }

    // MSG_NOSIGNAL: a peer that has closed must not end this process with SIGPIPE.
    while (!request.empty()) {
        const ssize_t sent = ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return make_error(last_os_error_text());
        // Without this check, a zero return would repeat the loop forever without making progress.
        if (sent == 0) return make_error("the peer accepted no bytes");
        request.remove_prefix(static_cast<std::size_t>(sent));
    }

    std::string reply;
    char buffer[16 * 1024];
    // The reply time-out bounds the whole read. The loop also ends at the byte cap, on a closed
    // connection, on an error or after a quiet spell, and whatever arrived is returned as success,
    // possibly empty.
    const auto deadline = std::chrono::steady_clock::now() + limits.reply_timeout;
    while (reply.size() < limits.max_reply_bytes) {
        // Each receive waits at most the receive time-out, and never past the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Because ceil rounds up, 0.4 ms left becomes 1 ms, so the loop stops only once the
        // deadline has truly passed.
        if (left.count() <= 0) break;
        pollfd watched{socket.get(), POLLIN, 0};
        const int ready =
            ::poll(&watched, 1, static_cast<int>(std::min(left, limits.receive_timeout).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;  // silent for too long, or failed: keep what came
        // A receive never asks for more than the cap leaves. With max_reply_bytes at 20000 and
        // 16384 bytes held, the next recv asks for at most 3616, so the reply never exceeds the
        // cap.
        const std::size_t wanted = std::min(sizeof buffer, limits.max_reply_bytes - reply.size());
        const ssize_t received = ::recv(socket.get(), buffer, wanted, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) break;  // closed, or failed: keep what came
        reply.append(buffer, static_cast<std::size_t>(received));
    }
    return reply;
}

}  // namespace quorvane::platform
