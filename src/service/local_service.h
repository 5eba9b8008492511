#pragma once

// The local service's child process as the shell holds it, and the one way to stop it.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/process.h"

namespace quorvane {

inline constexpr std::uint16_t DEFAULT_PORT = 5180;
inline constexpr std::array<std::uint16_t, 9> FALLBACK_PORTS{5181, 5182, 5183, 5184, 5185,
                                                             5186, 5187, 5188, 5189};

// Move-only owner of the running service: its process and the shell's end of its stdin pipe.
struct ServiceChild {
    platform::ChildProcess process;
};

// The managed state: a lock around the child this instance runs, if any.
struct LocalService {
    std::mutex lock;
    std::optional<ServiceChild> child;
};

inline constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL{100};

// Takes the child out (holding the lock throughout), closes its stdin, checks up to `checks`
// times whether it has ended, each check waiting up to `interval` for the end, and kills it
// after the last. Returns as soon as the child has ended. Nothing is logged.
void stop_service(LocalService& service, unsigned checks,
                  std::chrono::milliseconds interval = STOP_CHECK_INTERVAL);

}  // namespace quorvane
