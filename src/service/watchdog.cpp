#include "service/watchdog.h"

#include <cstdio>
#include <thread>

#include "app/data_dir.h"

namespace quorvane {

std::string exit_status_text(const platform::ExitStatus& status) {
    if (status.kind == platform::ExitStatus::Kind::signaled) {
        const int number = static_cast<int>(status.value);
        return "signal: " + std::to_string(number) + " (" + platform::signal_name(number) + ")";
    }
    if ((status.value & 0x8000'0000u) != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(status.value));
        return std::string("exit code: ") + hex;
    }
    return "exit code: " + std::to_string(status.value);
}

void watchdog_cycle(LocalService& service, const std::filesystem::path& resource_dir,
                    std::uint16_t port, WatchdogState& state, const ExecutableLocator& executable) {
    std::lock_guard guard(service.lock);
    if (!service.child) return;
    const auto ended = service.child->process.try_wait();
    if (!ended.ok() || !ended.value()) return;

    append_app_log("tjänsten avslutades oväntat (" + exit_status_text(*ended.value()) + ")");
    service.child.reset();

    if (state.attempts >= MAX_RESTARTS) return;
    ++state.attempts;
    auto restarted = spawn_service(resource_dir, port, executable);
    if (!restarted) {
        append_app_log("omstart misslyckades: " + restarted.error());
        return;
    }
    service.child = std::move(restarted).value();
    append_app_log("tjänsten startades om (försök " + std::to_string(state.attempts) + ")");
}

void supervise_service(platform::AppHandle app, std::filesystem::path resource_dir,
                       std::uint16_t port, std::chrono::milliseconds period,
                       ExecutableLocator executable) {
    WatchdogState state;
    LocalService& service = app->state<LocalService>();
    for (;;) {
        std::this_thread::sleep_for(period);
        watchdog_cycle(service, resource_dir, port, state, executable);
    }
}

}  // namespace quorvane
