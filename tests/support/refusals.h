#pragma once

// Test helpers for folders that refuse changes as real file systems do: a read-only mount and
// the immutable flag. Both need root; they answer false where this machine cannot.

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
