/*
 * Turns presses of the stop hotkey into control-stop.json, stamped with the seconds from the given
 * clock. The platform handler forwards to the overload that takes the clock as a parameter.
 */
#include "control/stop_hotkey.h"

#include "app/data_dir.h"
#include "common/file_text.h"

namespace quorvane {

std::string control_stop_text(std::uint64_t seconds) {
    return "{\"source\":\"snabbtangent Ctrl+Alt+End\",\"at\":" + std::to_string(seconds) + "}";
}

void on_stop_hotkey(const platform::AppHandle&, const platform::Shortcut&,
                    platform::HotkeyState state) {
    on_stop_hotkey(state, unix_now_secs);
}

void on_stop_hotkey(platform::HotkeyState state, const std::function<std::uint64_t()>& now_secs) {
    if (state == platform::HotkeyState::released) return;
    create_data_dir();
    replace_file_atomically(data_dir() / "control-stop.json", control_stop_text(now_secs()));
}

}  // namespace quorvane
