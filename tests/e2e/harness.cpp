/*
 * Builds the end-to-end test world and drives the staged shell inside it. VirtualDisplay starts
 * Xvfb, reads the display number Xvfb announces, then starts openbox and waits until openbox has
 * claimed the root window. Every X tool runs through x(), which sets DISPLAY to that display's
 * name. Shell launches the executable under dbus-run-session with a private home, and finds
 * windows through its display's x(), so a Shell must not outlive its VirtualDisplay. The free
 * functions check the shell's processes from outside through pgrep, /proc and the service log.
 */
#include "e2e/harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <thread>

namespace quorvane::e2e {

namespace {

using namespace std::chrono_literals;

// Quotes text for /bin/sh: each embedded single quote becomes '\'' (close, escaped quote, reopen),
// so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The variables every shell launch shares; Shell::environment appends the private folders after
// these.
std::vector<std::pair<std::string, std::string>> harness_environment(const std::string& display) {
    return {
        {"DISPLAY", display},
        // WebKit's sandbox cannot start as root in this container; tests only.
        {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
        {"NO_AT_BRIDGE", "1"},
        {"GDK_BACKEND", "x11"},
    };
}

}  // namespace

std::string run_command(const std::vector<std::string>& command,
                        const std::vector<std::pair<std::string, std::string>>& environment) {
    std::string line;
    // Assignments placed before the command apply only to that one command.
    for (const auto& [name, value] : environment) line += name + "=" + shell_quote(value) + " ";
    for (const auto& part : command) line += shell_quote(part) + " ";
    // Standard error is dropped so that the result holds standard output alone.
    line += "2>/dev/null";
    std::string output;
    // When popen fails the result is empty, the same as a command that printed nothing; the exit
    // status is never reported.
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

VirtualDisplay::VirtualDisplay() {
    // Xvfb picks a free display number itself and writes it to descriptor 3.
    const auto number_file = logs_.path() / "display";
    // Inside the -c script, "$0" is the path of the number file; exec replaces sh, so the child
    // process is Xvfb itself, with descriptor 3 open on that file.
    auto server = platform::start_process(
        {"/bin/sh",
         {"-c", "exec Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>\"$0\"",
          number_file.string()},
         logs_.path(),
         {},
         logs_.path() / "xvfb.log"});
    if (!server) {
        failure_ = "Xvfb could not be started: " + server.error();
        return;
    }
    server_ = std::move(server.value());
    // The number is complete only once its newline is written; reading any earlier could yield
    // only part of it.
    if (!eventually([&] { return testing::read_file(number_file).find('\n') != std::string::npos; },
                    10s)) {
        failure_ = "Xvfb announced no display: " + testing::read_file(logs_.path() / "xvfb.log");
        return;
    }
    const std::string number = testing::read_file(number_file);
    // For example, "53\n" gives ":53".
    name_ = ":" + number.substr(0, number.find('\n'));
    auto window_manager = platform::start_process(
        {"/usr/bin/openbox", {}, logs_.path(), {{"DISPLAY", name_}}, logs_.path() / "openbox.log"});
    if (!window_manager) {
        failure_ = "openbox could not be started: " + window_manager.error();
        return;
    }
    window_manager_ = std::move(window_manager.value());
    // xprop prints "window id" only once the window manager has set _NET_SUPPORTING_WM_CHECK on
    // the root window.
    ready_ = eventually(
        [&] {
            return x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                   std::string::npos;
        },
        10s);
    // Each early return above leaves ready_ false with failure_ set; on success failure_ stays
    // empty.
    if (!ready_) failure_ = "openbox did not come up on " + name_;
}

namespace {

// SIGTERM lets Xvfb remove its lock file and socket; a process that stays is killed.
void terminate(std::optional<platform::ChildProcess>& child) {
    // An absent child was never started.
    if (!child) return;
    ::kill(child->pid(), SIGTERM);
    const bool ended = eventually(
        [&] {
            auto status = child->try_wait();
            // An error from try_wait also counts as ended, so no kill follows a failed wait.
            return !status || status.value().has_value();
        },
        5s);
    if (!ended) (void)child->kill();
}

}  // namespace

// The window manager is stopped before the server it is connected to.
VirtualDisplay::~VirtualDisplay() {
    terminate(window_manager_);
    terminate(server_);
}

std::string VirtualDisplay::x(const std::vector<std::string>& command) const {
    return run_command(command, {{"DISPLAY", name_}});
}

void VirtualDisplay::screenshot(const std::filesystem::path& png) const {
    x({"import", "-window", "root", png.string()});
}

Shell::Shell(const VirtualDisplay& display, std::filesystem::path stage)
    : display_(display), stage_(std::move(stage)) {
    // APPDATA is created up front because data_dir() lies beneath it.
    std::filesystem::create_directories(home_.path() / "appdata");
}

Shell::~Shell() {
    if (!process_) return;
    // The shell runs under dbus-run-session: end it first, then its wrapper.
    run_command({"pkill", "-KILL", "-P", std::to_string(process_->pid())});
    (void)process_->kill();
}

std::vector<std::pair<std::string, std::string>> Shell::environment() const {
    auto full = harness_environment(display_.name());
    full.insert(full.end(), {{"APPDATA", (home_.path() / "appdata").string()},
                             {"HOME", home_.path().string()},
                             {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                             {"XDG_DATA_HOME", (home_.path() / "data").string()},
                             {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                             {"XDG_RUNTIME_DIR", (home_.path() / "runtime").string()}});
    return full;
}

void Shell::start(const std::vector<std::string>& arguments,
                  std::vector<std::pair<std::string, std::string>> environment) {
    auto full = this->environment();
    std::filesystem::create_directories(home_.path() / "runtime");
    // The runtime folder must be owned by the user and closed to everyone else, mode 0700.
    std::filesystem::permissions(home_.path() / "runtime", std::filesystem::perms::owner_all);
    full.insert(full.end(), environment.begin(), environment.end());
    // "--" ends dbus-run-session's own options, so the launcher's and the shell's arguments are
    // passed through untouched.
    std::vector<std::string> command{"--"};
    command.insert(command.end(), launcher.begin(), launcher.end());
    command.push_back((stage_ / "quorvane-ai").string());
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto started = platform::start_process(
        {"/usr/bin/dbus-run-session", command, stage_, full, home_.path() / "output.log"});
    // On failure process_ stays empty: pid() then gives -1 and wait() returns nothing.
    if (started) process_ = std::move(started.value());
}

std::optional<platform::ExitStatus> Shell::wait(std::chrono::milliseconds limit) {
    std::optional<platform::ExitStatus> status;
    if (!process_) return status;
    eventually(
        [&] {
            auto result = process_->try_wait();
            // An error and a process still running are treated alike: the loop keeps polling until
            // limit.
            if (result && result.value()) status = *result.value();
            return status.has_value();
        },
        limit);
    return status;
}

std::string Shell::output() const {
    return testing::read_file(home_.path() / "output.log");
}

std::optional<WindowInfo> Shell::find_window(const std::string& title,
                                             std::chrono::milliseconds limit) const {
    std::optional<WindowInfo> found;
    eventually(
        [&] {
            const std::string ids =
                display_.x({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
            if (ids.empty()) return false;
            WindowInfo info;
            info.id = ids.substr(0, ids.find('\n'));
            const std::string geometry = display_.x({"xwininfo", "-id", info.id});
            std::smatch match;
            // A label missing from xwininfo's output gives 0.
            auto number = [&](const char* label) {
                return std::regex_search(geometry, match,
                                         std::regex(std::string(label) + R"(\s*(-?\d+))"))
                           ? std::stoi(match[1])
                           : 0;
            };
            info.width = number("Width:");
            info.height = number("Height:");
            // These are absolute screen coordinates of the client area, which sits inside the
            // window manager's frame.
            info.x = number("Absolute upper-left X:");
            info.y = number("Absolute upper-left Y:");
            found = info;
            return true;
        },
        limit);
    return found;
}

void Shell::close_window(const std::string& title) const {
    display_.x({"wmctrl", "-c", title});
}

// The lookup goes two levels down: the quorvane-ai child of dbus-run-session (the launcher execs
// into it), then that child's node process.
int service_pid(const Shell& shell) {
    const std::string shell_pid =
        run_command({"pgrep", "-P", std::to_string(shell.pid()), "-x", "quorvane-ai"});
    if (shell_pid.empty()) return -1;
    const std::string node =
        run_command({"pgrep", "-P", shell_pid.substr(0, shell_pid.find('\n')), "-x", "node"});
    // stoi stops at the first newline, so it takes only the first pid listed.
    return node.empty() ? -1 : std::stoi(node);
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Stepping by one past each match counts overlapping matches: "aa" occurs twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::size_t page_requests(const Shell& shell) {
    // An empty log counts 0.
    return count_of(testing::read_file(shell.data_dir() / "service.log"), "GET / ");
}

bool process_gone(int pid) {
    const std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state field follows the ") " that closes the command name, so Z marks a zombie; an empty
    // read means no such process exists.
    return status.empty() || status.find(") Z ") != std::string::npos;
}

}  // namespace quorvane::e2e
