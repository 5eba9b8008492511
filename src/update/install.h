#pragma once

// Installing the pending update: the service stopped, the two records left for it, the
// signature checked again, and the installer started, which ends the process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/app.h"
#include "platform/installer.h"
#include "service/local_service.h"
#include "update/facility.h"

namespace quorvane {

enum class InstallerKind { zip, nsis, msi };

// By the first bytes; absent for bytes of no known kind.
std::optional<InstallerKind> installer_kind(std::span<const std::uint8_t> bytes);

// Extracts the archive whole into `folder` and returns the first top-level entry, in the
// archive's order, whose extension is exactly exe or msi. Entries that would land outside the
// folder, symbolic links and archives beyond `limits` are refused as damaged.
Result<std::filesystem::path> extract_installer_archive(std::span<const std::uint8_t> bytes,
                                                        const std::filesystem::path& folder,
                                                        const ZipLimits& limits);

// The value of the MSI property LAUNCHAPPARGS: each argument quoted for a Windows command line,
// joined by blanks, then every double quote doubled for the property.
std::string launch_app_args(const std::vector<std::string>& arguments);

// The command that starts `installer` of `kind` (nsis or msi), with the relaunch arguments.
platform::InstallerCommand installer_command(InstallerKind kind,
                                             const std::filesystem::path& installer,
                                             const std::vector<std::string>& start_arguments,
                                             const std::optional<std::string>& system_root);

struct InstallOptions {
    // The update-apply loop's call, after which the shell goes on: a failed installation shows
    // again the windows its clean-up hid and starts this instance's own service again, unless
    // the exit has begun meanwhile. The exit's call gives nothing back, since its stop sequence
    // follows.
    bool give_back_on_failure = false;
    std::chrono::milliseconds stop_check_interval = STOP_CHECK_INTERVAL;
};

// Needs the managed states UpdaterFacility, PendingUpdate and LocalService. False when nothing
// was pending or the installation failed; a started installer ends the process.
bool install_pending_update(const platform::AppHandle& app, const InstallOptions& options = {});

// Called as the exit begins, before its own installation: a failed installation under way on
// another thread then gives nothing back.
void note_exit_begun(const platform::AppHandle& app);

}  // namespace quorvane
