#pragma once

// The run-event handler: exit requests are logged; at the exit the service this instance runs
// is stopped.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/app.h"

namespace quorvane {

// "avslut begärt (kod None) – …" or "avslut begärt (kod Some(<code>)) – …".
std::string exit_request_message(std::optional<std::int32_t> code);

void on_run_event(const platform::AppHandle& app, const platform::RunEvent& event);

// on_run_event with the exit stop's check interval given; tests shorten it.
void handle_run_event(const platform::AppHandle& app, const platform::RunEvent& event,
                      std::chrono::milliseconds stop_interval);

}  // namespace quorvane
