#pragma once

// A resource folder with the test service as server/server.mjs, a fake executable whose folder
// holds `node` (a link to the system's Node.js) and a private data directory.

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/result.h"
#include "service/service_process.h"
#include "support/scoped.h"

namespace quorvane::testing {

inline std::string process_state(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size()) return "";  // gone
    return std::string(1, text[paren + 2]);
}

// Waits until the child has ended and waitpid would report it (without reaping it). A zombie
// state of the main thread alone is not enough: the other threads may still be exiting.
inline bool wait_until_ended(int pid, std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            return true;  // not a child of ours any more: reaped
        }
        if (info.si_pid == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits until the process is gone altogether: ended and reaped.
inline bool wait_until_gone(int pid, std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (process_state(pid).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline bool wait_for_file(const std::filesystem::path& path,
                          std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class ServiceFixture {
  public:
    ServiceFixture() {
        namespace fs = std::filesystem;
        fs::create_directories(bin_dir());
        fs::create_directories(resource_dir() / "server");
        fs::create_directories(resource_dir() / "ui");
        fs::copy_file(fs::path(QUORVANE_SOURCE_DIR) / "tests/service/fixtures/service.mjs",
                      resource_dir() / "server" / "server.mjs");
        install_node();
    }

    std::filesystem::path bin_dir() const { return root_.path() / "bin"; }
    std::filesystem::path executable() const { return bin_dir() / "quorvane-ai"; }
    std::filesystem::path resource_dir() const { return root_.path() / "resources"; }
    std::filesystem::path data_dir() const { return data_.data_dir(); }
    std::filesystem::path scratch(const std::string& name) const { return root_.path() / name; }

    void install_node() { std::filesystem::create_symlink("/usr/bin/node", bin_dir() / "node"); }
    void remove_node() { std::filesystem::remove(bin_dir() / "node"); }

    ExecutableLocator locator() const {
        return [path = executable()]() -> Result<std::filesystem::path> { return path; };
    }

    std::string app_log() const { return read_file(data_dir() / "app.log"); }

  private:
    ScopedTempDir root_;
    ScopedDataDir data_;
};

// The messages of app.log without their "unix:<seconds> " prefix.
inline std::vector<std::string> app_log_messages(const std::string& log) {
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < log.size()) {
        auto end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        const auto space = line.find(' ');
        messages.push_back(space == std::string::npos ? line : line.substr(space + 1));
        start = end + 1;
    }
    return messages;
}

}  // namespace quorvane::testing
