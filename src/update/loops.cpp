#include "update/loops.h"

#include <thread>

#include "app/data_dir.h"
#include "common/request_file.h"
#include "update/check.h"
#include "update/install.h"

namespace quorvane {
namespace {

void fill_defaults(UpdateLoopOptions& options) {
    if (!options.sleep) {
        options.sleep = [](std::chrono::milliseconds period) {
            std::this_thread::sleep_for(period);
        };
    }
    if (!options.check) {
        options.check = [](const platform::AppHandle& app) { check_for_update(app); };
    }
    if (!options.install) {
        // The shell goes on after this call, so a failed installation gives it back.
        options.install = [](const platform::AppHandle& app) {
            InstallOptions install;
            install.give_back_on_failure = true;
            return install_pending_update(app, install);
        };
    }
}

}  // namespace

void update_check_loop(platform::AppHandle app, UpdateLoopOptions options) {
    fill_defaults(options);
    if (!options.keep_running()) return;
    options.sleep(options.start_delay);
    RequestMemo request;  // one that cannot be deleted starts one check, not one a poll
    while (options.keep_running()) {
        options.check(app);
        const auto deadline = options.monotonic_now() + options.check_interval;
        bool requested = false;
        while (!requested && options.monotonic_now() < deadline) {
            if (!options.keep_running()) return;
            options.sleep(options.check_poll);
            requested = take_request(data_dir() / "update-check.json", request);
        }
    }
}

void update_apply_loop(platform::AppHandle app, UpdateLoopOptions options) {
    fill_defaults(options);
    RequestMemo request;  // one that cannot be deleted installs once, not at every pass
    while (options.keep_running()) {
        options.sleep(options.apply_poll);
        if (take_request(data_dir() / "update-apply.json", request)) options.install(app);
    }
}

}  // namespace quorvane
