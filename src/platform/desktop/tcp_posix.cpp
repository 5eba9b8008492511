// POSIX-only code: loopback TCP sockets.
#include "platform/tcp.h"

namespace quorvane::platform {
bool loopback_port_is_free(std::uint16_t) { return false; }
Result<std::string> loopback_exchange(std::uint16_t, std::string_view, const ExchangeLimits&) {
    return make_error("not yet");
}
}  // namespace quorvane::platform
