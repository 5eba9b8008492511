#pragma once

// Starting the downloaded installer, and the private folder it is prepared in. The
// implementation is POSIX (platform/desktop/installer_posix.cpp).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvane::platform {

struct InstallerCommand {
    // A path, or a bare name looked up on PATH.
    std::filesystem::path program;
    // Each reaches the program as one argument, unchanged: no shell, no quoting.
    std::vector<std::string> arguments;
};

class InstallerLauncher {
  public:
    virtual ~InstallerLauncher() = default;
    // Starts the program detached from this process: a session of its own, 0-2 on the null
    // device and no other descriptor of ours. A failed start is "<system text> (os error N)".
    virtual Result<void> start(const InstallerCommand& command) = 0;
};

// The real launcher.
class SpawnInstallerLauncher : public InstallerLauncher {
  public:
    Result<void> start(const InstallerCommand& command) override;
};

// A new folder `<parent>/<prefix>` plus six random characters, readable by its owner only.
Result<std::filesystem::path> create_private_folder(const std::filesystem::path& parent,
                                                    std::string_view prefix);

}  // namespace quorvane::platform
