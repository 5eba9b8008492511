#pragma once

// Test helpers for folders that refuse changes, or ignore them, as real file systems do: a
// read-only mount, a fixed-mode mount and the immutable flag. All need root; they answer false
// where this machine cannot.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace quorvane::testing {

// Runs `body` in a forked child and gives its exit code (-1 when it did not exit). What the
// child mounts stays its own.
int exit_code_in_child(const std::function<int()>& body);

// In a child only: makes `folder` read-only for this process and its children, in a mount
// namespace of their own. `writable_view`, an empty folder, then shows the same folder and stays
// writable, as another program's view of it would.
bool mount_read_only(const std::filesystem::path& folder,
                     const std::optional<std::filesystem::path>& writable_view = std::nullopt);

// In a child only: shows `folder` through a FUSE file system of its own (bindfs) that reports
// `mode` for every entry in it and answers every mode change with success, keeping that mode,
// as FAT-like mounts do. The file system ends with the child.
bool mount_fixed_mode(const std::filesystem::path& folder, mode_t mode);

// The immutable flag on a folder for one scope: every change to it, its mode included, is
// refused with EPERM, even to root.
class ScopedImmutable {
  public:
    explicit ScopedImmutable(std::filesystem::path path);
    ~ScopedImmutable();
    ScopedImmutable(const ScopedImmutable&) = delete;
    ScopedImmutable& operator=(const ScopedImmutable&) = delete;

    bool made() const { return made_; }

  private:
    std::filesystem::path path_;
    bool made_ = false;
};

}  // namespace quorvane::testing
