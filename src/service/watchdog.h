#pragma once

// The service watchdog: restarts a service that ended, at most five times per run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/process.h"
#include "service/service_process.h"

namespace quorvane {

inline constexpr std::uint32_t MAX_RESTARTS = 5;

// "exit code: N" (hexadecimal with 0x when the high bit is set) or "signal: N (SIGNAME)".
std::string exit_status_text(const platform::ExitStatus& status);

// How this instance starts its own service: setup registers it as managed state only when the
// instance runs its own, so one that reused another instance's service never starts one.
struct OwnService {
    std::filesystem::path resource_dir;
    std::uint16_t port = 0;
    ExecutableLocator executable;  // the real executable when empty
};

// Starts the service again on its port and puts it into `slot`, the child of a LocalService
// whose lock the caller holds.
Result<void> restart_service(std::optional<ServiceChild>& slot, const OwnService& own);

// After a stop that was not the end (a failed installation): this instance's own service again,
// as the watchdog restarts it, unless one is running. Nothing for an instance without its own.
Result<void> start_own_service_again(const platform::AppHandle& app);

struct WatchdogState {
    std::uint32_t attempts = 0;
};

// One check under the LocalService lock: logs an ended child and restarts it while attempts
// remain.
void watchdog_cycle(LocalService& service, const OwnService& own, WatchdogState& state);

// The watchdog thread's body: a cycle after every period, forever.
[[noreturn]] void supervise_service(platform::AppHandle app, OwnService own,
                                    std::chrono::milliseconds period = std::chrono::seconds(5));

}  // namespace quorvane
