#include "support/refusals.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace quorvane::testing {

namespace {

bool set_immutable(const std::filesystem::path& path, bool on) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int flags = 0;
    if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace

int exit_code_in_child(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool mount_read_only(const std::filesystem::path& folder,
                     const std::optional<std::filesystem::path>& writable_view) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    if (writable_view &&
        ::mount(folder.c_str(), writable_view->c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return false;
    }
    return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
               0;
}

ScopedImmutable::ScopedImmutable(std::filesystem::path path) : path_(std::move(path)) {
    made_ = set_immutable(path_, true);
}

ScopedImmutable::~ScopedImmutable() {
    if (made_) set_immutable(path_, false);
}

}  // namespace quorvane::testing
