#pragma once

// A recording double of the installer launcher: it keeps every command it was asked to start
// and answers with the error the test sets.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/installer.h"
#include "platform/testing/recording_app.h"

namespace quorvane::platform::testing {

class RecordingInstallerLauncher : public InstallerLauncher {
  public:
    // Starts are also noted in `log` (as "installer: start <program>"), to order them against
    // window operations.
    explicit RecordingInstallerLauncher(OperationLog* log = nullptr) : log_(log) {}

    Result<void> start(const InstallerCommand& command) override {
        std::lock_guard guard(lock_);
        started.push_back(command);
        if (log_ != nullptr) log_->add("installer: start " + command.program.string());
        if (error) return make_error(*error);
        return {};
    }

    std::vector<InstallerCommand> commands() const {
        std::lock_guard guard(lock_);
        return started;
    }

    std::optional<std::string> error;
    std::vector<InstallerCommand> started;

  private:
    mutable std::mutex lock_;
    OperationLog* log_;
};

}  // namespace quorvane::platform::testing
