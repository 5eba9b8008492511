/*
 * Drives the shell side of control from files in the data folder. Each pass of control_loop sleeps
 * first, then runs control_pass. control_pass answers a focus request through the RequestMemo in
 * ControlState and reads the activity stamp from control-active.json. It then builds the indicator
 * window if none exists and shows or hides it. ControlState.shown makes show and hide happen only
 * when the activity changes, so the window is placed once at the start of each period of activity.
 */
#include "control/control_loop.h"

#include <cmath>
#include <limits>
#include <thread>

#include "app/data_dir.h"
#include "common/file_text.h"
#include "common/request_file.h"
#include "service/text.h"

namespace quorvane {

namespace {

constexpr std::int64_t kIndicatorRightOffset = 340;
constexpr std::int64_t kIndicatorBottomOffset = 110;

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto text = read_data_file(path);
    // Invalid UTF-8 counts as unreadable, the same as a missing or oversized file.
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return text;
}

std::int32_t saturate(std::int64_t value) {
    constexpr auto low = std::numeric_limits<std::int32_t>::min();
    constexpr auto high = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value < low ? low : value > high ? high : value);
}

void answer_focus_request(platform::App& app, ControlState& state) {
    const auto path = data_dir() / "focus-request.json";
    if (!request_is_new(path, state.focus_request)) return;
    const auto text = read_utf8_file(path);
    // This is a substring test for the quoted word anywhere in the text, not a parsed field; an
    // unreadable file means plain focus.
    const bool attention = text && text->find("\"attention\"") != std::string::npos;
    // Whatever the read gave. Only a failed deletion keeps the request: a new one written right
    // after it, or over it, is answered in the next pass.
    delete_request(path, state.focus_request);

    auto main = app.get_window("main");
    // Without a main window, the request has still been consumed.
    if (!main) return;
    main->unminimize();
    main->show();
    if (attention) {
        main->request_user_attention();
    } else {
        main->set_focus();
    }
}

}  // namespace

std::uint64_t activity_stamp(std::string_view text) {
    const auto value = parse_json_text(text);
    if (!value || !value->is_object()) return 0;
    const auto at = value->find("at");
    // The JSON reader keeps unsigned integers apart from signed ones and from numbers with a
    // fraction or an exponent, and turns an integer beyond 64 bits into a floating number.
    if (at == value->end() || !at->is_number_unsigned()) return 0;
    return at->get<std::uint64_t>();
}

std::uint64_t read_activity_stamp(const std::filesystem::path& path) {
    const auto text = read_utf8_file(path);
    return text ? activity_stamp(*text) : 0;
}

bool is_active(std::uint64_t at, std::uint64_t now_ms) {
    if (at == 0) return false;
    // A stamp ahead of now gives age 0. Example: with at 1000, now 30999 is active and now 31000
    // is not.
    const std::uint64_t age = at > now_ms ? 0 : now_ms - at;
    return age < ACTIVITY_WINDOW_MS;
}

std::uint64_t unix_now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which is clamped to 0.
    return millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
}

platform::WindowSettings indicator_window_settings() {
    platform::WindowSettings settings;
    settings.label = "indicator";
    settings.url = "indicator.html";
    settings.title = "Quorvane AI";
    settings.size = {300, 34};
    settings.visible = false;
    settings.resizable = false;
    settings.decorations = false;
    settings.shadow = false;
    settings.always_on_top = true;
    settings.skip_taskbar = true;
    settings.transparent = true;
    settings.focused = false;
    return settings;
}

std::int32_t whole_pixel(double coordinate) {
    if (std::isnan(coordinate)) return 0;
    if (coordinate <= std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (coordinate >= std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    // Both limits are exact in double. Example: -1.7 becomes -1, and 3e9 becomes 2147483647.
    return static_cast<std::int32_t>(coordinate);  // truncates toward zero
}

std::optional<platform::PhysicalPosition> indicator_position(platform::App& app) {
    std::optional<platform::Monitor> monitor;
    if (const auto cursor = app.cursor_position()) {
        monitor = app.monitor_from_point(whole_pixel(cursor->first), whole_pixel(cursor->second));
    }
    if (!monitor) monitor = app.primary_monitor();
    if (!monitor) return std::nullopt;
    // The edges are summed in 64 bits before saturation. Example: a monitor at x 1920 with width
    // 2560 has its right edge at 4480, which puts the indicator at x 4140.
    const std::int64_t right = std::int64_t{monitor->x} + monitor->width;
    const std::int64_t bottom = std::int64_t{monitor->y} + monitor->height;
    return platform::PhysicalPosition{saturate(right - kIndicatorRightOffset),
                                      saturate(bottom - kIndicatorBottomOffset)};
}

void control_pass(platform::App& app, ControlState& state, std::uint64_t now_ms) {
    answer_focus_request(app, state);

    const bool active = is_active(read_activity_stamp(data_dir() / "control-active.json"), now_ms);

    auto indicator = app.get_window("indicator");
    if (!indicator) {
        auto built = app.build_window(indicator_window_settings());
        if (!built) return;  // tried again in the next pass
        indicator = std::move(built.value());
        // This is set only on the newly built window, so clicks pass through the indicator.
        indicator->set_ignore_cursor_events(true);
    }
    if (active && !state.shown) {
        // Without a monitor, the window is still shown, at whatever position it already has.
        if (const auto position = indicator_position(app)) indicator->set_position(*position);
        indicator->show();
        state.shown = true;
    } else if (!active && state.shown) {
        indicator->hide();
        state.shown = false;
    }
}

void control_loop(platform::AppHandle app, ControlLoopOptions options) {
    ControlState state;
    // An empty sleep function is replaced by the real sleep, so a test can pass one that returns
    // at once.
    const auto sleep = options.sleep ? options.sleep : [](std::chrono::milliseconds period) {
        std::this_thread::sleep_for(period);
    };
    // The sleep comes before each pass, so the first pass runs one period after the start.
    for (std::uint64_t pass = 0; !options.passes || pass < *options.passes; ++pass) {
        sleep(options.period);
        control_pass(*app, state, options.now_ms());
    }
}

}  // namespace quorvane
