#pragma once

// The system-wide hotkey facility: key combinations that reach the shell whichever program has
// the keyboard focus.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/app.h"

namespace quorvane::platform {

struct Shortcut {
    bool control = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
    std::string key;  // the key's name, for example "End"

    bool operator==(const Shortcut&) const = default;
};

enum class HotkeyState { pressed, released };

// "ctrl+alt+End": modifiers (ctrl/control, alt, shift, super), case-insensitive, then one key.
// Absent when the text does not have that form.
std::optional<Shortcut> parse_shortcut(std::string_view text);

// One key event as the window system reported it.
struct KeyEventRecord {
    HotkeyState state = HotkeyState::pressed;
    unsigned int keycode = 0;
    unsigned long time = 0;  // the window system's time stamp in milliseconds
};

// Whether `release` is the first half of a keyboard repeat rather than the key being let go.
// Where the window system cannot report held keys as presses only (`repeat_detectable` false),
// it repeats them as release-press pairs of one key code and one time stamp; `next` is the
// event queued right after the release, absent when none is queued yet.
bool is_repeat_release(const KeyEventRecord& release, const std::optional<KeyEventRecord>& next,
                       bool repeat_detectable);

// Called on the main thread for each press and each release of a registered combination.
using HotkeyReceiver = std::function<void(const Shortcut& shortcut, HotkeyState state)>;

// The application's handler.
using HotkeyHandler =
    std::function<void(const AppHandle& app, const Shortcut& shortcut, HotkeyState state)>;

class GlobalHotkey {
  public:
    virtual ~GlobalHotkey() = default;

    // Registers every combination of the facility's list with the system; fails when the system
    // refuses one, for instance because another program holds it.
    virtual Result<void> register_all(HotkeyReceiver receiver) = 0;
};

}  // namespace quorvane::platform
