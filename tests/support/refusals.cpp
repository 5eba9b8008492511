/*
 * Implements the root-only helpers that make a folder refuse or ignore changes. Both mount helpers
 * first move the calling process into a private mount namespace, so they belong inside
 * exit_code_in_child and their mounts end with that child; the immutable flag is set and cleared
 * through the file-system flag ioctls instead.
 */
#include "support/refusals.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "common/unique_fd.h"

namespace quorvane::testing {

namespace {

// Reads the flag word, changes only the immutable bit and writes it back, so other flags stay;
// O_DIRECTORY limits it to folders, and a failed open or ioctl gives false.
bool set_immutable(const std::filesystem::path& path, bool on) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int flags = 0;
    if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// A mount namespace of this process's own, whose mounts nobody else sees.
bool own_mount_namespace() {
    // The recursive private remount keeps later mounts from propagating back to the namespace this
    // process came from.
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

dev_t device_of(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

}  // namespace

int exit_code_in_child(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    // _exit skips the child's exit handlers; only the low eight bits of body's result survive, so
    // 256 reads as 0.
    if (child == 0) ::_exit(body());
    int status = 0;
    // A child killed by a signal also gives -1.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool mount_read_only(const std::filesystem::path& folder,
                     const std::optional<std::filesystem::path>& writable_view) {
    if (!own_mount_namespace()) return false;
    // The view is bound first, while folder is still writable, so it keeps the writable mount.
    if (writable_view &&
        ::mount(folder.c_str(), writable_view->c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return false;
    }
    // Binding folder onto itself gives it a mount of its own, whose flags the bind remount then
    // makes read-only.
    return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
               0;
}

bool mount_fixed_mode(const std::filesystem::path& folder, mode_t mode) {
    if (!own_mount_namespace()) return false;
    const dev_t before = device_of(folder);
    char octal[8];
    // Mode 0444 becomes the text "0444".
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    const pid_t daemon = ::fork();
    if (daemon < 0) return false;
    // -f keeps bindfs in the foreground, so the forked pid is the file system process itself and
    // waitpid below sees it exit.
    if (daemon == 0) {
        // Ends with the child that mounted it, and the mount with its namespace.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execlp("bindfs", "bindfs", "-f", "-p", octal, "--chmod-ignore", folder.c_str(),
                 folder.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Polls up to 1000 times 10 ms, about ten seconds; the mount is in place once folder reports a
    // device other than before.
    for (int tries = 0; tries < 1000; ++tries) {
        if (device_of(folder) != before) return true;
        if (::waitpid(daemon, nullptr, WNOHANG) == daemon) return false;  // not installed
        ::usleep(10'000);
    }
    return false;
}

ScopedImmutable::ScopedImmutable(std::filesystem::path path) : path_(std::move(path)) {
    made_ = set_immutable(path_, true);
}

ScopedImmutable::~ScopedImmutable() {
    // Clears the flag only when the constructor managed to set it.
    if (made_) set_immutable(path_, false);
}

}  // namespace quorvane::testing
