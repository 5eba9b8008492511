#pragma once

// Recording doubles of the single-instance and hotkey facilities: each keeps the receiver it was
// given, so that a test can play a second start or a key event, and records its initialisation
// in a shared log.

#include <optional>
#include <string>
#include <vector>

#include "platform/hotkey.h"
#include "platform/single_instance.h"
#include "platform/testing/recording_app.h"

namespace quorvane::platform::testing {

class RecordingSingleInstance : public SingleInstance {
  public:
    explicit RecordingSingleInstance(OperationLog& log) : log_(log) {}

    Result<Role> initialise(SecondStartReceiver receiver) override {
        log_.add("single-instance: initialise");
        this->receiver = std::move(receiver);
        if (error) return make_error(*error);
        return role;
    }

    Role role = Role::first;
    std::optional<std::string> error;
    SecondStartReceiver receiver;

  private:
    OperationLog& log_;
};

class RecordingHotkey : public GlobalHotkey {
  public:
    explicit RecordingHotkey(OperationLog& log) : log_(log) {}

    Result<void> register_all(HotkeyReceiver receiver) override {
        log_.add("hotkey: register_all");
        this->receiver = std::move(receiver);
        if (error) return make_error(*error);
        return {};
    }

    std::optional<std::string> error;
    HotkeyReceiver receiver;

  private:
    OperationLog& log_;
};

}  // namespace quorvane::platform::testing
