#pragma once

// End-to-end harness: a virtual X display with a window manager, the staged shell started in
// it with a private data directory and home, and the X tools that watch its windows.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/scoped.h"

namespace quorvane::e2e {

// Runs a command to its end and returns what it wrote on standard output.
std::string run_command(const std::vector<std::string>& command,
                        const std::vector<std::pair<std::string, std::string>>& environment = {});

// Xvfb on a display number of its own choice, and openbox on it.
class VirtualDisplay {
  public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    const std::string& name() const { return name_; }  // ":53"
    bool ready() const { return ready_; }
    const std::string& failure() const { return failure_; }        // why it is not ready
    std::string x(const std::vector<std::string>& command) const;  // a tool run on the display
    void screenshot(const std::filesystem::path& png) const;

  private:
    testing::ScopedTempDir logs_;
    std::string name_;
    std::optional<platform::ChildProcess> server_;
    std::optional<platform::ChildProcess> window_manager_;
    bool ready_ = false;
    std::string failure_;
};

struct WindowInfo {
    std::string id;
    int width = 0, height = 0, x = 0, y = 0;
};

// The staged shell, with APPDATA, HOME and the XDG folders in a private folder.
class Shell {
  public:
    explicit Shell(const VirtualDisplay& display, std::filesystem::path stage = QUORVANE_STAGE_DIR);
    ~Shell();

    void start(const std::vector<std::string>& arguments = {},
               std::vector<std::pair<std::string, std::string>> environment = {});
    // The environment `start` gives the shell: the display, APPDATA, HOME and the XDG folders.
    std::vector<std::pair<std::string, std::string>> environment() const;
    // Waits for the end of the process; absent when it still runs after `limit`.
    std::optional<platform::ExitStatus> wait(std::chrono::milliseconds limit);
    std::string output() const;  // standard output and standard error

    std::filesystem::path data_dir() const { return home_.path() / "appdata" / "Quorvane.AI"; }
    std::filesystem::path home() const { return home_.path(); }
    const std::filesystem::path& stage() const { return stage_; }

    // The first visible window whose title is `title`, waiting for it up to `limit`.
    std::optional<WindowInfo> find_window(const std::string& title,
                                          std::chrono::milliseconds limit) const;
    void close_window(const std::string& title) const;
    int pid() const { return process_ ? process_->pid() : -1; }

    // A command put before the executable (inside the session bus), e.g. a namespace wrapper
    // that ends by exec-ing its arguments.
    std::vector<std::string> launcher;

  private:
    const VirtualDisplay& display_;
    std::filesystem::path stage_;
    testing::ScopedTempDir home_;
    std::optional<platform::ChildProcess> process_;
};

// The shell's own service: the `node` child of the shell's process; -1 when there is none.
int service_pid(const Shell& shell);

// How often `part` stands in `text`.
std::size_t count_of(const std::string& text, const std::string& part);

// The requests for the root page that the shell's own service has logged.
std::size_t page_requests(const Shell& shell);

// True when the process has ended (gone, or a zombie waiting for its parent).
bool process_gone(int pid);

// Polls `condition` every 100 ms until it holds or `limit` has passed.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace quorvane::e2e
