#pragma once

// The two background loops of the update manager: when to check, and when to install.

#include <chrono>
#include <functional>

#include "platform/app.h"

namespace quorvane {

struct UpdateLoopOptions {
    std::chrono::milliseconds start_delay = std::chrono::seconds(20);
    std::chrono::milliseconds check_interval = std::chrono::hours(6);
    std::chrono::milliseconds check_poll = std::chrono::seconds(2);
    std::chrono::milliseconds apply_poll = std::chrono::seconds(3);
    std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> sleep;  // std::this_thread::sleep_for when empty
    // The work the loops start; when empty, check_for_update and install_pending_update with
    // the shell given back after a failure.
    std::function<void(const platform::AppHandle&)> check;
    std::function<bool(const platform::AppHandle&)> install;
    // Asked before every sleep; the application's loops run for the life of the process.
    std::function<bool()> keep_running = [] { return true; };
};

// The check 20 s after start, then 6 h after the end of each check, or at once when
// update-check.json is seen (polled every 2 s and deleted; one that cannot be deleted is
// acted on once, until it has gone).
void update_check_loop(platform::AppHandle app, UpdateLoopOptions options = {});

// Every 3 s: when update-apply.json is seen, it is deleted and the pending update installed;
// one that cannot be deleted is acted on once, until it has gone.
void update_apply_loop(platform::AppHandle app, UpdateLoopOptions options = {});

}  // namespace quorvane
