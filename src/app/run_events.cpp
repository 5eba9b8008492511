#include "app/run_events.h"

#include "app/data_dir.h"
#include "service/local_service.h"
#include "update/install.h"

namespace quorvane {

namespace {

constexpr unsigned kExitStopChecks = 20;

void on_exit(const platform::AppHandle& app, std::chrono::milliseconds stop_interval) {
    note_exit_begun(app);
    append_app_log("appen avslutas");
    // A pending update is installed before the service is stopped; a started installer ends
    // the process inside this call.
    install_pending_update(app);
    stop_service(app->state<LocalService>(), kExitStopChecks, stop_interval);
}

}  // namespace

std::string exit_request_message(std::optional<std::int32_t> code) {
    const std::string written = code ? "Some(" + std::to_string(*code) + ")" : "None";
    return "avslut begärt (kod " + written +
           ") \u2013 t.ex. fönstret stängdes eller en uppdatering installeras";
}

void on_run_event(const platform::AppHandle& app, const platform::RunEvent& event) {
    handle_run_event(app, event, STOP_CHECK_INTERVAL);
}

void handle_run_event(const platform::AppHandle& app, const platform::RunEvent& event,
                      std::chrono::milliseconds stop_interval) {
    if (const auto* request = std::get_if<platform::ExitRequested>(&event)) {
        // Nothing prevents the exit once requested: an installation that fails from here on
        // gives nothing back for the exit to stop again.
        note_exit_begun(app);
        append_app_log(exit_request_message(request->code));
    } else if (std::holds_alternative<platform::Exit>(event)) {
        on_exit(app, stop_interval);
    }
}

}  // namespace quorvane
