#pragma once

// Loopback TCP as the port choice needs it. The implementation is POSIX
// (platform/desktop/tcp_posix.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane::platform {

// True when an IPv4 listener can be bound to 127.0.0.1:port (address reuse set, backlog 128):
// a live listener holds the port; the TIME_WAIT leftovers of closed connections of a listener
// that used address reuse too (as a Node.js service does) do not. The socket is closed again
// at once.
bool loopback_port_is_free(std::uint16_t port);

struct ExchangeLimits {
    std::chrono::milliseconds connect_timeout{800};
    std::chrono::milliseconds receive_timeout{1500};  // for each single receive
    // For the whole reply, from the end of the send: a peer that keeps sending a byte now and
    // then is cut off here.
    std::chrono::milliseconds reply_timeout{5000};
    std::size_t max_reply_bytes = 1024 * 1024;
};

// Connects to 127.0.0.1:port, sends the whole request and reads until the peer closes, a
// receive fails or times out, the reply time is up or the cap is reached; the bytes read so far
// are the answer.
// Fails when the connection or the send fails.
Result<std::string> loopback_exchange(std::uint16_t port, std::string_view request,
                                      const ExchangeLimits& limits = {});

}  // namespace quorvane::platform
