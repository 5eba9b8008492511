/*
 * Restarts the local service after it ends on its own. supervise_service wakes once per period and
 * runs watchdog_cycle, which holds LocalService's lock while it polls the child, logs how the
 * child ended, clears it and calls restart_service while attempts remain. start_own_service_again
 * takes the same restart path on request, and only for an instance that has OwnService state.
 */
#include "service/watchdog.h"

#include <cstdio>
#include <mutex>
#include <thread>

#include "app/data_dir.h"

namespace quorvane {

std::string exit_status_text(const platform::ExitStatus& status) {
    if (status.kind == platform::ExitStatus::Kind::signaled) {
        const int number = static_cast<int>(status.value);
        return "signal: " + std::to_string(number) + " (" + platform::signal_name(number) + ")";
    }
    // Exit codes with the high bit set print as hex, so 3221225477 gives "exit code: 0xc0000005";
    // smaller values print in decimal.
    if ((status.value & 0x8000'0000u) != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(status.value));
        return std::string("exit code: ") + hex;
    }
    return "exit code: " + std::to_string(status.value);
}

Result<void> restart_service(std::optional<ServiceChild>& slot, const OwnService& own) {
    auto restarted = spawn_service(own.resource_dir, own.port, own.executable);
    if (!restarted) return make_error(restarted.error());
    slot = std::move(restarted).value();
    return {};
}

Result<void> start_own_service_again(const platform::AppHandle& app) {
    if (!app->managed_state().has<OwnService>()) return {};
    auto& service = app->state<LocalService>();
    std::lock_guard guard(service.lock);
    // A child that is already present is left alone, so a running service is never started a
    // second time.
    if (service.child) return {};
    return restart_service(service.child, app->state<OwnService>());
}

void watchdog_cycle(LocalService& service, const OwnService& own, WatchdogState& state) {
    std::lock_guard guard(service.lock);
    if (!service.child) return;
    const auto ended = service.child->process.try_wait();
    if (!ended.ok() || !ended.value()) return;

    append_app_log("tjänsten avslutades oväntat (" + exit_status_text(*ended.value()) + ")");
    service.child.reset();

    // Failed restarts also count, and attempts is never reset. After five attempts an ended
    // service stays down for the rest of this run, and later cycles return early at the empty
    // child.
    if (state.attempts >= MAX_RESTARTS) return;
    ++state.attempts;
    if (auto restarted = restart_service(service.child, own); !restarted) {
        append_app_log("omstart misslyckades: " + restarted.error());
        return;
    }
    append_app_log("tjänsten startades om (försök " + std::to_string(state.attempts) + ")");
}

void supervise_service(platform::AppHandle app, OwnService own, std::chrono::milliseconds period) {
    WatchdogState state;
    LocalService& service = app->state<LocalService>();
    for (;;) {
        std::this_thread::sleep_for(period);
        watchdog_cycle(service, own, state);
    }
}

}  // namespace quorvane
