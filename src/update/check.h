#pragma once

// One pass of the update manager: settings, check, download with progress, and the verified
// installer kept in PendingUpdate. Every stage and failure is reported in update-state.json.

#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "update/state.h"

namespace quorvane {

struct CheckOptions {
    // The monotonic clock that spaces the progress records.
    std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
        return std::chrono::steady_clock::now();
    };
    // Where the records go; tests watch every one of them.
    std::function<void(const nlohmann::json&)> write_state = write_update_state;
};

// Needs the managed states UpdaterFacility and PendingUpdate. Never fails outward.
void check_for_update(const platform::AppHandle& app, const CheckOptions& options = {});

}  // namespace quorvane
