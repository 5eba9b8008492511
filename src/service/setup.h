#pragma once

// The setup hook: deep-link registration, port choice, the service and the background threads.

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/app.h"
#include "service/local_service.h"
#include "service/service_process.h"

namespace quorvane {

// The `build` string of <resource>/server/build.json; absent in every other case.
std::optional<std::string> read_build_id(const std::filesystem::path& resource_dir);

// A background loop's body; it receives its own application handle.
using BackgroundLoop = std::function<void(platform::AppHandle)>;

struct SetupOptions {
    std::uint16_t default_port = DEFAULT_PORT;
    std::ostream* error_stream = nullptr;  // std::cerr when null
    ExecutableLocator executable;          // the real executable when empty
    std::chrono::milliseconds watchdog_period = std::chrono::seconds(5);
    // Started after the start line, in this order: update check, update apply, control.
    std::vector<BackgroundLoop> loops;
    // Thread creation; tests replace it to see a refused start.
    std::function<void(std::function<void()>)> start_thread;
    // Where the chosen port is published: SERVICE_PORT when empty. Tests record it instead,
    // since SERVICE_PORT is set once per process.
    std::function<void(std::uint16_t)> publish_port;
};

// The loops the application runs beside the watchdog, in their start order.
std::vector<BackgroundLoop> default_background_loops();

Result<void> setup(const platform::AppHandle& app);
Result<void> setup(const platform::AppHandle& app, SetupOptions options);

}  // namespace quorvane
