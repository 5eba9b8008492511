/*
 * RAII owners for the two option objects of posix_spawn, plus the null-terminated pointer array it
 * takes for arguments and environment. Each owner runs the matching init in its constructor and
 * records whether it succeeded. The destructor destroys the object only when that init succeeded.
 * Callers check ok() before handing get() to posix_spawn. Copying is deleted, so each object is
 * destroyed by exactly one owner.
 */
#pragma once

// POSIX-only code: what posix_spawn is given — its two option objects and the pointer arrays.

#include <spawn.h>

#include <string>
#include <vector>

namespace quorvane::platform {

class SpawnAttributes {
  public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ok_) ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attributes_; }

  private:
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

class SpawnFileActions {
  public:
    SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnFileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// The null-terminated pointer array over `texts`, which must outlive it.
inline std::vector<char*> spawn_pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace quorvane::platform
