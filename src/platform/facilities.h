#pragma once

// The facilities' initialisation during the build, in the order they were registered.

#include "common/result.h"
#include "platform/hotkey.h"
#include "platform/single_instance.h"

namespace quorvane::platform {

struct FacilityStart {
    SingleInstance* single_instance = nullptr;  // absent: not registered
    SecondStartReceiver on_second_start;
    GlobalHotkey* hotkey = nullptr;
    HotkeyReceiver on_hotkey;
};

// The single-instance facility first: a second start ends the initialisation there, before any
// other facility starts. Then the hotkey facility, whose refused registration fails the build.
Result<SingleInstance::Role> initialise_facilities(const FacilityStart& facilities);

}  // namespace quorvane::platform
