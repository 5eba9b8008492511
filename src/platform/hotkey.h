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
