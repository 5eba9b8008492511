#pragma once

// A resource folder with the test service as server/server.mjs, a fake executable whose folder
// holds `node` (a link to the system's Node.js) and a private data directory.

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"
#include "platform/process.h"
#include "platform/tcp.h"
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

    void install_node() {
        std::filesystem::create_symlink(find_on_path("node"), bin_dir() / "node");
    }
    void remove_node() { std::filesystem::remove(bin_dir() / "node"); }

    ExecutableLocator locator() const {
        return [path = executable()]() -> Result<std::filesystem::path> { return path; };
    }

    std::string app_log() const { return read_file(data_dir() / "app.log"); }

  private:
    ScopedTempDir root_;
    ScopedDataDir data_;
};

// Where the reference service's standard output and error go.
enum class ServiceOutput {
    log_file,     // service.log, as the shell gives it
    full_device,  // every write fails as on a full file system (ENOSPC)
    closed_pipe,  // a pipe whose reader is gone (EPIPE)
};

// The reference service (agent/server/server.mjs) with build `build`, started on `port` and
// listening once the constructor returns; it ends with its stdin at the end of the scope.
class ReferenceService {
  public:
    ReferenceService(std::uint16_t port, const std::string& build,
                     ServiceOutput output = ServiceOutput::log_file) {
        const auto server_dir = root_.path() / "server";
        std::filesystem::create_directories(server_dir);
        std::filesystem::copy_file(
            std::filesystem::path(QUORVANE_SOURCE_DIR) / "agent/server/server.mjs",
            server_dir / "server.mjs");
        write_file(server_dir / "build.json", "{\"build\":\"" + build + "\"}");

        platform::ProcessSpec spec;
        spec.program = find_on_path("node");
        spec.arguments = {(server_dir / "server.mjs").string()};
        if (output != ServiceOutput::log_file) {
            // The shell's redirection puts the output where a regular log file cannot.
            const char* script = output == ServiceOutput::full_device
                                     ? "exec \"$0\" \"$1\" >/dev/full 2>&1"
                                     : "\"$0\" \"$1\" 2>&1 | true";
            spec.arguments.insert(spec.arguments.begin(), {"-c", script, spec.program.string()});
            spec.program = "/bin/sh";
        }
        spec.extra_environment = {{"QUORVANE_PORT", std::to_string(port)},
                                  {"QUORVANE_DIST", (root_.path() / "ui").string()},
                                  {"QUORVANE_PARENT_STDIN", "1"}};
        spec.output_file = root_.path() / "service.log";
        auto child = platform::start_process(spec);
        if (!child.ok()) return;
        child_.emplace(std::move(child).value());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (platform::loopback_port_is_free(port) && running() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~ReferenceService() {
        if (!child_) return;
        child_->close_stdin();  // the service ends with its input
        (void)child_->wait_for(std::chrono::seconds(10));
        (void)child_->kill();
    }
    ReferenceService(const ReferenceService&) = delete;
    ReferenceService& operator=(const ReferenceService&) = delete;

    bool running() {
        if (!child_) return false;
        const auto ended = child_->try_wait();
        return ended.ok() && !ended.value();
    }
    std::string log() const { return read_file(root_.path() / "service.log"); }

  private:
    ScopedTempDir root_;
    std::optional<platform::ChildProcess> child_;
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
