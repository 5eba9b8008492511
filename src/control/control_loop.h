#pragma once

// The control loop: every 150 ms it answers the service's focus request and shows the
// click-through indicator window while the service reports that control is active.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/request_file.h"
#include "platform/app.h"

namespace quorvane {

inline constexpr std::uint64_t ACTIVITY_WINDOW_MS = 30'000;

// The `at` of control-active.json: an unsigned integer without fraction, exponent or sign that
// fits in 64 bits, in the top-level object of exactly one JSON value; 0 in every other case.
std::uint64_t activity_stamp(std::string_view text);
// The stamp of the file; 0 when it is missing, unreadable, larger than SMALL_FILE_LIMIT or not
// valid UTF-8.
std::uint64_t read_activity_stamp(const std::filesystem::path& path);

// Active when `at` is not 0 and less than 30 s old; a stamp in the future counts as active.
bool is_active(std::uint64_t at, std::uint64_t now_ms);

// Wall-clock milliseconds since 1970, 0 before it.
std::uint64_t unix_now_millis();

// The indicator window as the loop builds it.
platform::WindowSettings indicator_window_settings();

// Where the indicator goes when activity begins: the monitor under the cursor, else the
// primary one, at (right - 340, bottom - 110) in physical pixels; absent without a monitor.
std::optional<platform::PhysicalPosition> indicator_position(platform::App& app);

// A cursor coordinate as a whole pixel: truncated, saturated to 32 bits, 0 for NaN.
std::int32_t whole_pixel(double coordinate);

// The state the loop keeps between passes.
struct ControlState {
    bool shown = false;  // the indicator was shown for the current period of activity
    // A focus request that could not be deleted was answered and is not answered again while
    // it stays.
    RequestMemo focus_request;
};

// One pass without the sleep: the focus request, then the activity and the indicator.
void control_pass(platform::App& app, ControlState& state, std::uint64_t now_ms);

struct ControlLoopOptions {
    std::chrono::milliseconds period{150};
    std::function<std::uint64_t()> now_ms = unix_now_millis;
    std::function<void(std::chrono::milliseconds)> sleep;  // std::this_thread::sleep_for when empty
    std::optional<std::uint64_t> passes;                   // for tests: stop after this many
};

// Never returns unless `options.passes` is set.
void control_loop(platform::AppHandle app, ControlLoopOptions options = {});

}  // namespace quorvane
