/*
 * Parses shortcut text and tells keyboard-repeat releases apart from real ones. parse_shortcut
 * splits the text on '+' and matches each piece before the last, case-insensitively, against the
 * modifier names. It accepts the remainder as the key, with its case kept, only if it is non-empty
 * letters, digits and underscores. is_repeat_release needs a press of the same key code with the
 * same time stamp queued right after the release.
 */
#include "platform/hotkey.h"

#include <algorithm>
#include <cctype>

namespace quorvane::platform {

namespace {

// Goes through unsigned char because std::tolower on a negative char value is undefined.
std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool is_key_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_';
    });
}

}  // namespace

// "Ctrl+Shift+F5" sets control and shift with key "F5". "alt+" fails because the key is empty, and
// "ctrl++" fails on the empty piece between the two pluses. A repeated modifier such as
// "ctrl+ctrl+a" is accepted.
std::optional<Shortcut> parse_shortcut(std::string_view text) {
    Shortcut shortcut;
    while (true) {
        const auto plus = text.find('+');
        if (plus == std::string_view::npos) break;
        const std::string modifier = lower(text.substr(0, plus));
        if (modifier == "ctrl" || modifier == "control") {
            shortcut.control = true;
        } else if (modifier == "alt") {
            shortcut.alt = true;
        } else if (modifier == "shift") {
            shortcut.shift = true;
        } else if (modifier == "super") {
            shortcut.super = true;
        } else {
            return std::nullopt;
        }
        text.remove_prefix(plus + 1);
    }
    if (!is_key_name(text)) return std::nullopt;
    shortcut.key = std::string(text);
    return shortcut;
}

bool is_repeat_release(const KeyEventRecord& release, const std::optional<KeyEventRecord>& next,
                       bool repeat_detectable) {
    // Whenever repeats are reported directly, the event is a press, or nothing is queued yet, the
    // release counts as real.
    if (repeat_detectable || release.state != HotkeyState::released || !next) return false;
    return next->state == HotkeyState::pressed && next->keycode == release.keycode &&
           next->time == release.time;
}

}  // namespace quorvane::platform
