#pragma once

// Test helpers: a private temporary folder, an environment variable and the stack limit set for
// one scope.

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::testing {

class ScopedTempDir {
  public:
    ScopedTempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScopedTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

class ScopedEnv {
  public:
    // Sets `name` to `value`, or unsets it when `value` is absent; restores it at the end.
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// This process's soft stack limit, as far as the hard limit allows; children inherit it. It also
// decides how long a command line execve takes from this process.
class ScopedStackLimit {
  public:
    explicit ScopedStackLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_STACK, &old_);
        rlimit limit = old_;
        limit.rlim_cur = std::min(bytes, old_.rlim_max);
        ::setrlimit(RLIMIT_STACK, &limit);
    }
    ~ScopedStackLimit() { ::setrlimit(RLIMIT_STACK, &old_); }
    ScopedStackLimit(const ScopedStackLimit&) = delete;
    ScopedStackLimit& operator=(const ScopedStackLimit&) = delete;

  private:
    rlimit old_{};
};

// APPDATA pointed at a fresh folder, so that data_dir() is <folder>/Quorvane.AI.
class ScopedDataDir {
  public:
    ScopedDataDir() : env_("APPDATA", temp_.path().string()) {}
    std::filesystem::path data_dir() const { return temp_.path() / "Quorvane.AI"; }
    const std::filesystem::path& appdata() const { return temp_.path(); }

  private:
    ScopedTempDir temp_;
    ScopedEnv env_;
};

std::string read_file(const std::filesystem::path& path);
// The first `program` in a folder of $PATH; the bare name when there is none.
std::filesystem::path find_on_path(std::string_view program);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace quorvane::testing
