/*
 * Runs the application's start-up: deep-link registration, reading the bundled build id, the port
 * choice and its publication. When this instance must run its own service, it registers an
 * OwnService, spawns the child into LocalService and hands supervision to a thread. It then logs
 * the start and launches each background loop on its own thread. SetupOptions lets tests replace
 * the loops, the thread starter, the port publication and the executable locator.
 */
#include "service/setup.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>

#include "app/data_dir.h"
#include "common/file_text.h"
#include "control/control_loop.h"
#include "platform/deep_link.h"
#include "service/port.h"
#include "service/text.h"
#include "service/watchdog.h"
#include "update/loops.h"

namespace quorvane {

namespace {

// std::thread throws std::system_error when it cannot start, which setup turns into an error
// result.
void start_detached(std::function<void()> body) {
    std::thread(std::move(body)).detach();
}

}  // namespace

// Absent when the file is unreadable, not UTF-8, not a JSON object or without a string build;
// choose_port then never reuses a running service.
std::optional<std::string> read_build_id(const std::filesystem::path& resource_dir) {
    const auto text =
        read_whole_file(strip_verbatim_prefix(resource_dir) / "server" / "build.json");
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    const auto value = parse_json_text(*text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto build = value->find("build");
    if (build == value->end() || !build->is_string()) return std::nullopt;
    return build->get<std::string>();
}

std::vector<BackgroundLoop> default_background_loops() {
    return {
        [](platform::AppHandle app) { update_check_loop(std::move(app)); },
        [](platform::AppHandle app) { update_apply_loop(std::move(app)); },
        [](platform::AppHandle app) { control_loop(std::move(app)); },
    };
}

Result<void> setup(const platform::AppHandle& app) {
    SetupOptions options;
    options.loops = default_background_loops();
    return setup(app, std::move(options));
}

Result<void> setup(const platform::AppHandle& app, SetupOptions options) {
    // A null facility is skipped.
    if (platform::DeepLink* deep_link = app->deep_link()) {
        (void)deep_link->register_all();  // a failed registration must not stop the start
    }

    auto resource_dir = app->resource_dir();
    if (!resource_dir) return make_error(resource_dir.error());

    const auto build = read_build_id(*resource_dir);
    const PortChoice choice = choose_port(build, {options.default_port, options.error_stream});
    // A custom publisher replaces set_service_port, so SERVICE_PORT stays unset unless the
    // publisher sets it.
    if (options.publish_port) {
        options.publish_port(choice.port);
    } else {
        set_service_port(choice.port);
    }

    const auto start_thread = options.start_thread ? options.start_thread : start_detached;
    try {
        if (choice.run_own) {
            OwnService own{*resource_dir, choice.port, options.executable};
            // Before any thread starts: a failed installation starts this service again.
            app->managed_state().manage(std::make_shared<OwnService>(own));
            // A failed spawn is only logged; the supervising thread below is started all the same.
            auto child = spawn_service(own.resource_dir, own.port, own.executable);
            if (child) {
                auto& service = app->state<LocalService>();
                std::lock_guard guard(service.lock);
                // Stored under the same lock that stop_service takes before removing the child.
                service.child = std::move(child).value();
            } else {
                append_app_log("kunde inte starta tjänsten: " + child.error());
            }
            // The lambda gets its own copy of the app handle; own moves in only after
            // spawn_service has used it.
            start_thread([app, own = std::move(own), period = options.watchdog_period] {
                supervise_service(app, own, period);
            });
        }

        // Said once, and only now that the folder exists: the service's start makes it on a
        // first run, where a fixed-mode mount may make it open. From here on every file of the
        // folder is lost without a word.
        if (const auto warning = data_dir_warning()) {
            (options.error_stream != nullptr ? *options.error_stream : std::cerr)
                << *warning << '\n';
        }
        append_app_log("appen startade (version 0.1.32, port " + std::to_string(choice.port) + ")");

        // Each loop is copied into its own thread along with the app handle.
        for (const BackgroundLoop& loop : options.loops) {
            start_thread([app, loop] { loop(app); });
        }
    } catch (const std::system_error& error) {
        return make_error(std::string("kunde inte starta en tråd: ") + error.what());
    }
    return {};
}

}  // namespace quorvane
