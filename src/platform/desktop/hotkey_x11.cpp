// X11 code (through GDK's display): the system-wide hotkey as a passive grab on the root window.

#include "platform/desktop/hotkey_x11.h"

#include <X11/X.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <cctype>
#include <optional>
#include <string>

namespace quorvane::platform {

namespace {

Display* x_display(void* display) {
    return static_cast<Display*>(display);
}

KeySym keysym_for(const std::string& name) {
    if (KeySym found = XStringToKeysym(name.c_str()); found != NoSymbol) return found;
    // "end" as well as "End".
    std::string capitalised = name;
    for (auto& c : capitalised) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
    return XStringToKeysym(capitalised.c_str());
}

// The modifier bit that carries `keysym` (Alt, Num Lock and Super vary between keyboards).
unsigned int modifier_mask(Display* display, KeySym keysym, unsigned int fallback) {
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) return fallback;
    unsigned int mask = 0;
    for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            const KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
            if (code != 0 && XkbKeycodeToKeysym(display, code, 0, 0) == keysym) {
                mask = 1u << modifier;
                break;
            }
        }
    }
    XFreeModifiermap(map);
    return mask != 0 ? mask : fallback;
}

KeyEventRecord key_record(const XEvent& event) {
    return {event.type == KeyPress ? HotkeyState::pressed : HotkeyState::released,
            event.xkey.keycode, event.xkey.time};
}

// The key event queued next, without taking it; absent when the next one is no key event or
// none has arrived yet.
std::optional<KeyEventRecord> queued_key_event(Display* display) {
    if (XEventsQueued(display, QueuedAfterReading) == 0) return std::nullopt;
    XEvent next;
    XPeekEvent(display, &next);
    if (next.type != KeyPress && next.type != KeyRelease) return std::nullopt;
    return key_record(next);
}

GdkFilterReturn filter_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    try {
        return static_cast<X11Hotkey*>(data)->handle_event(xevent) ? GDK_FILTER_REMOVE
                                                                   : GDK_FILTER_CONTINUE;
    } catch (...) {
        return GDK_FILTER_REMOVE;  // never through the toolkit's C frames
    }
}

}  // namespace

X11Hotkey::X11Hotkey(std::string_view text) {
    // A text that does not parse is dropped without a word: it never stops the start.
    auto shortcut = parse_shortcut(text);
    if (!shortcut) return;
    const KeySym keysym = keysym_for(shortcut->key);
    if (keysym == NoSymbol) return;
    grabs_.push_back(Grab{*shortcut, std::string(text), keysym});
}

X11Hotkey::~X11Hotkey() {
    if (filtering_) gdk_window_remove_filter(nullptr, filter_event, this);
    for (const auto& grab : grabs_) {
        if (grab.keycode != 0) ungrab(grab);
    }
}

void X11Hotkey::ungrab(const Grab& grab) {
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    for (const unsigned int lock : lock_masks_) {
        XUngrabKey(x_display(display_), static_cast<int>(grab.keycode), grab.modifiers | lock,
                   root_);
    }
    gdk_x11_display_error_trap_pop_ignored(display);
}

Result<void> X11Hotkey::register_all(HotkeyReceiver receiver) {
    receiver_ = std::move(receiver);
    if (grabs_.empty()) return {};
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return make_error("the system-wide hotkey needs an X11 display");
    }
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    display_ = xdisplay;
    root_ = DefaultRootWindow(xdisplay);

    // With detectable auto-repeat a held key sends presses only, and one true release; without
    // it the releases of the repeat are told apart by the press that follows them.
    Bool supported = False;
    repeat_detectable_ = XkbSetDetectableAutoRepeat(xdisplay, True, &supported) && supported;

    const unsigned int num_lock = modifier_mask(xdisplay, XK_Num_Lock, Mod2Mask);
    const unsigned int alt = modifier_mask(xdisplay, XK_Alt_L, Mod1Mask);
    const unsigned int super = modifier_mask(xdisplay, XK_Super_L, Mod4Mask);
    lock_masks_[0] = 0;
    lock_masks_[1] = LockMask;
    lock_masks_[2] = num_lock;
    lock_masks_[3] = LockMask | num_lock;
    relevant_mask_ = ControlMask | ShiftMask | alt | super;

    for (auto& grab : grabs_) {
        grab.keycode = XKeysymToKeycode(xdisplay, grab.keysym);
        if (grab.keycode == 0) {
            return make_error("no key of this keyboard gives " + grab.shortcut.key);
        }
        grab.modifiers = (grab.shortcut.control ? ControlMask : 0) |
                         (grab.shortcut.shift ? ShiftMask : 0) | (grab.shortcut.alt ? alt : 0) |
                         (grab.shortcut.super ? super : 0);
        gdk_x11_display_error_trap_push(display);
        for (const unsigned int lock : lock_masks_) {
            XGrabKey(xdisplay, static_cast<int>(grab.keycode), grab.modifiers | lock, root_, False,
                     GrabModeAsync, GrabModeAsync);
        }
        // Pops after XSync: a combination another client holds comes back as BadAccess.
        const int error = gdk_x11_display_error_trap_pop(display);
        if (error != 0) {
            ungrab(grab);
            grab.keycode = 0;
            for (auto& other : grabs_) {
                if (other.keycode != 0) ungrab(other);
                other.keycode = 0;
            }
            char text[128] = {};
            XGetErrorText(xdisplay, error, text, sizeof text - 1);
            return make_error("the hotkey " + grab.text + " is held by another program (" +
                              std::string(text) + ")");
        }
    }
    gdk_window_add_filter(nullptr, filter_event, this);
    filtering_ = true;
    return {};
}

bool X11Hotkey::handle_event(void* xevent) {
    const auto& event = *static_cast<XEvent*>(xevent);
    if (event.type != KeyPress && event.type != KeyRelease) return false;
    for (auto& grab : grabs_) {
        if (grab.keycode == 0 || event.xkey.keycode != grab.keycode) continue;
        if (event.type == KeyPress) {
            if (event.xkey.window != root_ ||
                (event.xkey.state & relevant_mask_) != grab.modifiers) {
                continue;
            }
            // A press while the combination is down is the keyboard's repeat.
            if (grab.down) return true;
            grab.down = true;
            if (receiver_) receiver_(grab.shortcut, HotkeyState::pressed);
            return true;
        }
        // Releases by key code alone: the modifiers may have been let go first.
        if (!grab.down) continue;
        const std::optional<KeyEventRecord> next =
            repeat_detectable_ ? std::nullopt : queued_key_event(x_display(display_));
        // The press that follows is then taken as a repeat, since the combination stays down.
        if (is_repeat_release(key_record(event), next, repeat_detectable_)) return true;
        grab.down = false;
        if (receiver_) receiver_(grab.shortcut, HotkeyState::released);
        return true;
    }
    return false;
}

}  // namespace quorvane::platform
