#pragma once

// The run-event handler: exit requests are logged; at the exit the service this instance runs
// is stopped.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/app.h"

namespace quorvane {

// "avslut begärt (kod None) – …" or "avslut begärt (kod Some(<code>)) – …".
std::string exit_request_message(std::optional<std::int32_t> code);

void on_run_event(const platform::AppHandle& app, const platform::RunEvent& event);

}  // namespace quorvane
