#pragma once

// The updater facility as the shell registers it: what the update check and the installation
// need from the application configuration and from the platform.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/installer.h"
#include "platform/process.h"
#include "update/semver.h"
#include "update/updater.h"

namespace quorvane {

// Generous bounds on an installer archive: a zip bomb is an error, not a full disk.
struct ZipLimits {
    std::uint64_t max_entries = 100'000;
    std::uint64_t max_total_bytes = 4ULL << 30;
};

struct UpdaterFacility {
    std::string product_name = "Quorvane.AI";
    SemVer current_version;
    UpdaterConfig config;
    ExchangeOptions exchange;
    // The shell's own start arguments, without the program path.
    std::vector<std::string> start_arguments;
    std::shared_ptr<platform::InstallerLauncher> launcher =
        std::make_shared<platform::SpawnInstallerLauncher>();
    // Where the installer's private folder is made; the system temporary directory when empty.
    std::filesystem::path temp_dir;
    // The value of SYSTEMROOT; the MSI program is looked up on PATH without it.
    std::function<std::optional<std::string>()> system_root;
    ZipLimits zip_limits;
    // Called once the installer has started; the real one ends the process with 0.
    std::function<void()> end_process = [] { platform::end_process_now(0); };
    // Held through a whole installation: the exit's call waits for one already under way
    // instead of ending the process under it.
    std::mutex installing;
    // Set once the exit has begun: an installation that fails from then on gives nothing back,
    // since the exit's stop follows.
    std::atomic<bool> exit_begun{false};
};

// The application configuration's updater settings, taken into the facility when the
// application is built.
void configure_updater(UpdaterFacility& facility, const SemVer& current_version,
                       const UpdaterConfig& config, std::vector<std::string> start_arguments);

// "https://<host>": the scheme and host of the first configured endpoint.
std::string update_server_base(const UpdaterConfig& config);

}  // namespace quorvane
