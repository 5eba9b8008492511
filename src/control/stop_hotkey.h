#pragma once

// The stop hotkey: each press of Ctrl+Alt+End leaves control-stop.json for the service.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/app.h"
#include "platform/hotkey.h"

namespace quorvane {

inline constexpr const char* STOP_HOTKEY = "ctrl+alt+End";

// {"source":"snabbtangent Ctrl+Alt+End","at":<seconds>}
std::string control_stop_text(std::uint64_t seconds);

// A press writes control-stop.json (the data directory created first); a release writes
// nothing. Errors are ignored.
void on_stop_hotkey(const platform::AppHandle& app, const platform::Shortcut& shortcut,
                    platform::HotkeyState state);
void on_stop_hotkey(platform::HotkeyState state, const std::function<std::uint64_t()>& now_secs);

}  // namespace quorvane
