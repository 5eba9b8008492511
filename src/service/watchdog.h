#pragma once

// The service watchdog: restarts a service that ended, at most five times per run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/app.h"
#include "platform/process.h"
#include "service/service_process.h"

namespace quorvane {

inline constexpr std::uint32_t MAX_RESTARTS = 5;

// "exit code: N" (hexadecimal with 0x when the high bit is set) or "signal: N (SIGNAME)".
std::string exit_status_text(const platform::ExitStatus& status);

struct WatchdogState {
    std::uint32_t attempts = 0;
};

// One check under the LocalService lock: logs an ended child and restarts it while attempts
// remain.
void watchdog_cycle(LocalService& service, const std::filesystem::path& resource_dir,
                    std::uint16_t port, WatchdogState& state,
                    const ExecutableLocator& executable = {});

// The watchdog thread's body: a cycle after every period, forever.
[[noreturn]] void supervise_service(platform::AppHandle app, std::filesystem::path resource_dir,
                                    std::uint16_t port,
                                    std::chrono::milliseconds period = std::chrono::seconds(5),
                                    ExecutableLocator executable = {});

}  // namespace quorvane
