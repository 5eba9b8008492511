/*
 * Starts the registered facilities in order. The single-instance check runs first and returns
 * second as soon as this is a second start, so nothing else starts. The hotkey registration
 * follows. Any error is passed on, and an absent facility is skipped.
 */
#include "platform/facilities.h"

namespace quorvane::platform {

Result<SingleInstance::Role> initialise_facilities(const FacilityStart& facilities) {
    if (facilities.single_instance != nullptr) {
        auto role = facilities.single_instance->initialise(facilities.on_second_start);
        if (!role) return make_error(role.error());
        if (*role == SingleInstance::Role::second) return SingleInstance::Role::second;
    }
    // The deep-link and updater facilities start nothing of their own here.
    if (facilities.hotkey != nullptr) {
        if (auto registered = facilities.hotkey->register_all(facilities.on_hotkey); !registered) {
            return make_error(registered.error());
        }
    }
    return SingleInstance::Role::first;
}

}  // namespace quorvane::platform
