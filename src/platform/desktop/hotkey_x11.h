#pragma once

// The system-wide hotkey facility on X11: a passive key grab on the root window for each lock
// combination (none, Caps Lock, Num Lock, both), so the combination reaches the shell whichever
// client has the keyboard focus. Events arrive on the toolkit's main thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hotkey.h"

namespace quorvane::platform {

class X11Hotkey : public GlobalHotkey {
  public:
    // A text that does not parse leaves the facility with no combination at all.
    explicit X11Hotkey(std::string_view text);
    ~X11Hotkey() override;
    X11Hotkey(const X11Hotkey&) = delete;
    X11Hotkey& operator=(const X11Hotkey&) = delete;

    // Needs the toolkit initialised on an X11 display. A grab that the server refuses
    // (another client holds the combination) fails the whole registration.
    Result<void> register_all(HotkeyReceiver receiver) override;

    // For the event filter: whether the X event was one of ours.
    bool handle_event(void* xevent);

  private:
    struct Grab {
        Shortcut shortcut;
        std::string text;  // as registered, for the error
        unsigned long keysym = 0;
        unsigned int keycode = 0;
        unsigned int modifiers = 0;
        bool down = false;  // between a press and its release; presses meanwhile are repeats
    };

    void ungrab(const Grab& grab);

    std::vector<Grab> grabs_;
    HotkeyReceiver receiver_;
    void* display_ = nullptr;  // the X display of the toolkit
    unsigned long root_ = 0;
    unsigned int lock_masks_[4] = {};
    unsigned int relevant_mask_ = 0;
    bool filtering_ = false;
    bool repeat_detectable_ = false;  // the server reports a held key as presses only
};

}  // namespace quorvane::platform
