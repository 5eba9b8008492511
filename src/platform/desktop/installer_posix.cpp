// POSIX-only code: the installer is started with posix_spawn and an argument vector.

#include "platform/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>

#include <cerrno>

#include "common/os_error.h"
#include "platform/desktop/spawn_handles.h"

extern char** environ;

namespace quorvane::platform {

Result<void> SpawnInstallerLauncher::start(const InstallerCommand& command) {
    SpawnAttributes attributes;
    SpawnFileActions actions;
    if (!attributes.ok() || !actions.ok()) return make_error(os_error_text(ENOMEM));

    // The shell ignores SIGPIPE and its threads may block signals; the installer starts clean,
    // in a session of its own so that it outlives the shell.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    sigset_t none;
    sigemptyset(&none);
    int error = ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    if (error == 0) error = ::posix_spawnattr_setsigmask(attributes.get(), &none);
    if (error == 0) {
        error = ::posix_spawnattr_setflags(
            attributes.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    for (int fd = 0; error == 0 && fd <= 2; ++fd) {
        error = ::posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null",
                                                   fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // No other descriptor of the shell (the X connection, sockets, logs) reaches the installer.
    if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    if (error != 0) return make_error(os_error_text(error));

    std::vector<std::string> texts{command.program.string()};
    texts.insert(texts.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv = spawn_pointers(texts);

    pid_t pid = -1;
    error = ::posix_spawnp(&pid, texts.front().c_str(), actions.get(), attributes.get(),
                           argv.data(), environ);
    if (error != 0) return make_error(os_error_text(error));
    return {};
}

Result<std::filesystem::path> create_private_folder(const std::filesystem::path& parent,
                                                    std::string_view prefix) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return make_error(last_os_error_text());
    return std::filesystem::path(pattern);
}

}  // namespace quorvane::platform
