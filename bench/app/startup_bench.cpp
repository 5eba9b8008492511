// Start-up and idle cost of the staged shell against a bare GTK + WebKit window on the same
// pages: interleaved pairs, medians of the pair ratios.
//
// "Painted" is seen from outside, in the window's pixels on the X server: the start page at the
// centre of its gradient, the service page by its background. Idle figures are taken with both
// programs of a pair on their service page side by side: the CPU time and the context switches
// of the program's own process, and the proportional memory of its whole process tree.
//
// QUORVANE_BENCH_PAIRS (default 15) and QUORVANE_BENCH_IDLE_S (default 30) change the run;
// QUORVANE_BENCH_STAGE measures another staged folder in place of this build's.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench.h"
#include "e2e/harness.h"
#include "platform/desktop/unique_fd.h"
#include "platform/process.h"
#include "support/scoped.h"

namespace quorvane::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kShellServicePort = 5180;  // the shell's own choice on a free machine
// This differs from the shell's port, so both services can answer at the same time during a pair.
constexpr int kBareServicePort = 5187;

// An unset, zero, negative or non-numeric value falls back: "abc" and "0" both give an atoi of 0,
// so the fallback is used.
int setting(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// The fixed service ports of this bench meet no other test's: a network namespace of its own
// when the system allows one.
void enter_private_network() {
    // unshare needs privileges the system may refuse; when it does, the bench goes on in the
    // machine's network.
    if (::unshare(CLONE_NEWNET) != 0) {
        std::printf("no private network namespace (%s): ports shared with the machine\n",
                    std::strerror(errno));
        return;
    }
    e2e::run_command({"ip", "link", "set", "lo", "up"});
}

bool port_answers(int port) {
    // The socket is closed by UniqueFd on every return path, so each probe leaves no descriptor
    // behind.
    platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// ---- /proc ----------------------------------------------------------------------------------

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fields of /proc/<pid>/stat after the command name, the state first.
std::vector<std::string> stat_fields(int pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The last ')' is searched for because the command name inside the parentheses may itself
    // contain spaces or parentheses.
    const auto close = stat.rfind(')');
    std::vector<std::string> fields;
    // An unreadable file, for example from a process that has already ended, reads as empty and
    // gives no fields.
    if (close == std::string::npos) return fields;
    std::istringstream rest(stat.substr(close + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

std::vector<int> children_of(int parent) {
    std::vector<int> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the numeric entries of /proc are processes; names like "self" or "meminfo" are
        // skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        const auto fields = stat_fields(pid);
        // fields[1] is the parent pid, the fourth field of the file, because fields[0] is the
        // state.
        if (fields.size() > 1 && std::stoi(fields[1]) == parent) children.push_back(pid);
    }
    return children;
}

std::vector<int> tree_of(int root) {
    std::vector<int> tree{root};
    // The loop uses an index rather than iterators because push_back grows the vector while it is
    // being walked, giving a breadth-first listing with the root first.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (int child : children_of(tree[i])) tree.push_back(child);
    }
    return tree;
}

std::string command_name(int pid) {
    std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
    // /proc/<pid>/comm ends with a newline, which is removed so the name can serve as a map key.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

struct ProcessCounters {
    // This value is in seconds, converted from clock ticks in counters_of.
    double cpu_s = 0;  // utime + stime
    // By thread: the scheduler's run time (finer grained than the ticks above) and the
    // voluntary and involuntary context switches.
    std::map<int, double> run_s;
    std::map<int, double> switches;
};

// A per-thread count from `before` to `after`: a thread that started in between counts whole,
// one that ended is left out.
double growth(const std::map<int, double>& before, const std::map<int, double>& after) {
    double total = 0;
    for (const auto& [thread, count] : after) {
        const auto earlier = before.find(thread);
        // For example, before {10: 5, 11: 3} and after {10: 8, 12: 2} gives 3 + 2 = 5: thread 11
        // has ended and is dropped, and thread 12 is new and counts whole.
        total += count - (earlier != before.end() ? earlier->second : 0);
    }
    return total;
}

ProcessCounters counters_of(int pid) {
    ProcessCounters counters;
    const auto fields = stat_fields(pid);
    // After the name: state is field 3 of the file, utime 14 and stime 15.
    if (fields.size() > 12) {
        counters.cpu_s = (std::stod(fields[11]) + std::stod(fields[12])) /
                         static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // The error_code form means a process that is already gone yields no threads instead of
    // throwing.
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::istringstream schedstat(read_text(task.path() / "schedstat"));
        double run_ns = 0;
        const int thread = std::stoi(task.path().filename());
        // The first number in schedstat is the thread's time on the CPU in nanoseconds.
        if (schedstat >> run_ns) counters.run_s[thread] = run_ns / 1e9;
        std::istringstream status(read_text(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            // rfind at position 0 acts as a prefix test; the voluntary and involuntary counts are
            // added into one figure per thread.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                counters.switches[thread] += std::stod(line.substr(line.find(':') + 1));
            }
        }
    }
    return counters;
}

double pss_mib(int pid) {
    std::istringstream rollup(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(rollup, line);) {
        // The value is in kB after "Pss:"; stod skips the leading spaces and stops at " kB", and
        // dividing by 1024 gives MiB. A missing line gives 0.
        if (line.rfind("Pss:", 0) == 0) return std::stod(line.substr(4)) / 1024.0;
    }
    return 0;
}

// ---- the window's pixels ---------------------------------------------------------------------

struct Rgb {
    int red, green, blue;
    bool near(Rgb other) const {
        // Each channel may differ by up to 4 from the reference, which allows for rounding in
        // blending.
        return std::abs(red - other.red) <= 4 && std::abs(green - other.green) <= 4 &&
               std::abs(blue - other.blue) <= 4;
    }
};

// The start page's gradient centre, rgba(155, 77, 255, 0.14) over #09080f, and the reference
// service's background #0f1720.
constexpr Rgb kStartPageColour{29, 18, 49};
constexpr Rgb kServicePageColour{15, 23, 32};

struct DisplayCloser {
    // This lets the unique_ptr below close the X connection when the probe is destroyed.
    void operator()(Display* display) const { XCloseDisplay(display); }
};

class PixelProbe {
  public:
    explicit PixelProbe(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
    // XOpenDisplay gives null when the display cannot be opened.
    bool ready() const { return display_ != nullptr; }

    // The viewable toplevel of `pid` titled `title`, if the window manager lists one.
    std::optional<::Window> find(int pid, const std::string& title) {
        Display* display = display_.get();
        const ::Window root = DefaultRootWindow(display);
        // _NET_CLIENT_LIST on the root window lists the toplevels the window manager manages.
        for (::Window window : property_windows(root, "_NET_CLIENT_LIST")) {
            // window_pid gives -1 for a window without _NET_WM_PID, which never matches a real
            // pid.
            if (window_pid(window) != pid) continue;
            char* name = nullptr;
            const bool titled =
                XFetchName(display, window, &name) != 0 && name != nullptr && title == name;
            // The name comes from Xlib's allocation and must be released with XFree.
            if (name != nullptr) XFree(name);
            XWindowAttributes attributes;
            if (titled && XGetWindowAttributes(display, window, &attributes) != 0 &&
                attributes.map_state == IsViewable) {
                return window;
            }
        }
        return std::nullopt;
    }

    // The screen's pixel at a fraction of the window's width and height.
    std::optional<Rgb> pixel(::Window window, double across, double down) {
        Display* display = display_.get();
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, window, &attributes) == 0) return std::nullopt;
        int x = 0, y = 0;
        ::Window child;
        const ::Window root = DefaultRootWindow(display);
        // The point is read from the root window, so it shows whatever is on screen at that spot,
        // including another window on top. For example, width 1440 and across 0.5 give x = 720
        // inside the window.
        XTranslateCoordinates(display, window, root, static_cast<int>(attributes.width * across),
                              static_cast<int>(attributes.height * down), &x, &y, &child);
        XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) return std::nullopt;
        const unsigned long value = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        // Red is taken from bits 16 to 23, green from bits 8 to 15 and blue from the low byte of
        // the pixel value.
        return Rgb{static_cast<int>((value >> 16) & 0xff), static_cast<int>((value >> 8) & 0xff),
                   static_cast<int>(value & 0xff)};
    }

    // Asks the window manager to move the window, and waits until it has.
    bool move(::Window window, int x, int y) {
        Display* display = display_.get();
        XMoveWindow(display, window, x, y);
        // XSync sends the request now; the window manager may still place the window later, which
        // is why the position is polled.
        XSync(display, False);
        return e2e::eventually(
            [&] {
                int root_x = 0, root_y = 0;
                ::Window child;
                XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &root_x,
                                      &root_y, &child);
                // The move counts as done once the left edge has reached the target x, 1800 as
                // move_aside uses it.
                return root_x >= x;
            },
            5s);
    }

  private:
    std::vector<::Window> property_windows(::Window window, const char* property) {
        Display* display = display_.get();
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<::Window> windows;
        // Up to 1024 window ids are read; Xlib returns 32-bit format data as an array of longs,
        // which is why it is read as unsigned long.
        if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 1024,
                               False, XA_WINDOW, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr) {
            const auto* ids = reinterpret_cast<const unsigned long*>(data);
            windows.assign(ids, ids + count);
        }
        if (data != nullptr) XFree(data);
        return windows;
    }

    long window_pid(::Window window) {
        Display* display = display_.get();
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = -1;
        if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1,
                               False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr && count == 1) {
            pid = static_cast<long>(*reinterpret_cast<const unsigned long*>(data));
        }
        if (data != nullptr) XFree(data);
        return pid;
    }

    std::unique_ptr<Display, DisplayCloser> display_;
};

// ---- one program of a pair -------------------------------------------------------------------

struct Program {
    std::string label;
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    std::string title;
};

struct PaintTimes {
    std::optional<double> start_page_ms;
    std::optional<double> service_page_ms;
};

class Running {
  public:
    // Only a reference to the Program is kept, so the Program must outlive this Running; in
    // startup_and_idle both Programs are locals that outlast every run.
    Running(const e2e::VirtualDisplay& display, const Program& program) : program_(program) {
        // Every home, config, data, cache and runtime folder sits inside this run's own temporary
        // folder, so runs share no state on disk.
        std::vector<std::pair<std::string, std::string>> environment{
            {"DISPLAY", display.name()},
            {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"NO_AT_BRIDGE", "1"},
            {"GDK_BACKEND", "x11"},
            {"APPDATA", (home_.path() / "appdata").string()},
            {"HOME", home_.path().string()},
            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"XDG_DATA_HOME", (home_.path() / "data").string()},
            {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
            {"XDG_RUNTIME_DIR", (home_.path() / "runtime").string()}};
        std::filesystem::create_directories(home_.path() / "appdata");
        std::filesystem::create_directories(home_.path() / "runtime");
        // Setting owner_all replaces the mode with 0700, as a runtime directory is expected to be
        // private to its owner.
        std::filesystem::permissions(home_.path() / "runtime", std::filesystem::perms::owner_all);
        // dbus-run-session gives the program a session bus of its own and runs the command after
        // "--".
        std::vector<std::string> command{"--", program.executable.string()};
        command.insert(command.end(), program.arguments.begin(), program.arguments.end());
        // The clock starts before the wrapper is spawned, so paint times include process start-up.
        started_ = Clock::now();
        auto wrapper = platform::start_process({"/usr/bin/dbus-run-session", command,
                                                program.executable.parent_path(), environment,
                                                home_.path() / "output.log"});
        // If the start fails, wrapper_ stays empty; pid() then stays at -1 and wait_painted finds
        // no window and returns no figures.
        if (wrapper) wrapper_ = std::move(wrapper.value());
    }

    ~Running() {
        if (!wrapper_) return;
        // The tree is listed while it is still whole, and the descendants get SIGKILL before the
        // wrapper itself is killed and reaped.
        for (int pid : tree_of(wrapper_->pid())) {
            if (pid != wrapper_->pid()) ::kill(pid, SIGKILL);
        }
        (void)wrapper_->kill();
        (void)wrapper_->wait_for(5s);
    }

    // The program's own process under the session-bus wrapper.
    int pid() {
        // The pid is looked up only until it is found, then cached.
        if (pid_ > 0 || !wrapper_) return pid_;
        // /proc/<pid>/exe is a resolved path, so the expected path is resolved too. This picks the
        // program out from the wrapper's other children.
        const auto expected = std::filesystem::weakly_canonical(program_.executable);
        for (int child : children_of(wrapper_->pid())) {
            std::error_code error;
            const auto exe =
                std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
            if (!error && exe == expected) pid_ = child;
        }
        return pid_;
    }

    // Polls the window's pixels until the service page shows; absent figures were not seen
    // within the limit (a start page replaced before it was ever painted, for one).
    PaintTimes wait_painted(PixelProbe& probe, std::chrono::seconds limit) {
        PaintTimes times;
        std::optional<::Window>& window = window_;
        const auto since_start = [&] {
            return std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
        };
        while (Clock::now() - started_ < limit) {
            // The window is looked for on each pass until the process and its titled, viewable
            // window both exist, and is then kept in window_.
            if (!window && pid() > 0) window = probe.find(pid(), program_.title);
            if (window) {
                // The start page is only checked until it is first seen, so its time is the first
                // matching sample.
                if (!times.start_page_ms) {
                    const auto centre = probe.pixel(*window, 0.5, 0.42);
                    if (centre && centre->near(kStartPageColour))
                        times.start_page_ms = since_start();
                }
                // A point 2% in from the top left corner is read for the service page's
                // background.
                const auto corner = probe.pixel(*window, 0.02, 0.02);
                if (corner && corner->near(kServicePageColour)) {
                    times.service_page_ms = since_start();
                    return times;
                }
            }
            // Polling every 2 ms sets the resolution of both paint times.
            std::this_thread::sleep_for(2ms);
        }
        return times;
    }

    std::string output() const { return testing::read_file(home_.path() / "output.log"); }

    // A window that starts later would show this one's pixels until it has painted its own:
    // this one goes nearly off screen, away from where the other's pixels are read.
    void move_aside(PixelProbe& probe) {
        if (window_) probe.move(*window_, 1800, 0);
    }

  private:
    const Program& program_;
    testing::ScopedTempDir home_;
    Clock::time_point started_;
    std::optional<platform::ChildProcess> wrapper_;
    int pid_ = -1;
    std::optional<::Window> window_;
};

// The reference service for the bare window, on a port of its own, answering before the bare
// window starts.
std::optional<platform::ChildProcess> start_bare_service(const testing::ScopedTempDir& home) {
    // The service always comes from this build's stage, even when QUORVANE_BENCH_STAGE points the
    // shell at another folder.
    const std::filesystem::path stage = QUORVANE_STAGE_DIR;
    auto service = platform::start_process({stage / "node",
                                            {(stage / "server" / "server.mjs").string()},
                                            stage,
                                            {{"QUORVANE_PORT", std::to_string(kBareServicePort)},
                                             {"APPDATA", home.path().string()},
                                             {"HOME", home.path().string()}},
                                            home.path() / "service.log"});
    if (!service) return std::nullopt;
    // The service has up to 10 seconds to accept a connection before it is killed and treated as
    // failed.
    if (!e2e::eventually([] { return port_answers(kBareServicePort); }, 10s)) {
        (void)service->kill();
        return std::nullopt;
    }
    return std::move(service.value());
}

// ---- figures ---------------------------------------------------------------------------------

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    // For example, {1, 5, 9} gives 5, and {1, 2, 3, 4} gives (2 + 3) / 2 = 2.5.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Figure {
    Figure(std::string name, std::string unit) : name(std::move(name)), unit(std::move(unit)) {}
    std::string name;
    std::string unit;
    std::vector<double> shell, bare, ratio;
    void add(std::optional<double> shell_value, std::optional<double> bare_value) {
        // A pair with a value missing on either side is dropped whole, so the shell and bare lists
        // stay the same length.
        if (!shell_value || !bare_value) return;
        shell.push_back(*shell_value);
        bare.push_back(*bare_value);
        // A bare value of zero adds no ratio, so the ratio count can be smaller than the number of
        // pairs.
        if (*bare_value > 0) ratio.push_back(*shell_value / *bare_value);
    }
    void print() const {
        // A bare figure of zero gives no ratio for its pair: the ratio of the medians stands by.
        const double bare_median = median(bare);
        std::printf(
            "%-34s shell %9.3f  bare %9.3f %-5s  ratio: median of %2zu pairs %.2f, of medians "
            "%.2f\n",
            name.c_str(), median(shell), bare_median, unit.c_str(), ratio.size(), median(ratio),
            bare_median > 0 ? median(shell) / bare_median : 0.0);
    }
};

struct IdleSample {
    double cpu_percent = 0;
    double run_percent = 0;
    double wakeups_per_s = 0;
    double tree_pss_mib = 0;
    std::map<std::string, double> pss_by_name;  // the tree's processes by command name
};

struct Idle {
    int pid;
    std::vector<int> extra;  // processes counted with the tree (the bare window's service)
    ProcessCounters before;
};

void print_tree(const char* label, const IdleSample& sample) {
    std::printf("  %s tree PSS:", label);
    // The map prints in name order; processes with the same command name have been summed into one
    // entry.
    for (const auto& [name, mib] : sample.pss_by_name) std::printf("  %s %.1f", name.c_str(), mib);
    std::printf("  MiB\n");
}

void startup_and_idle() {
    // The namespace is entered before the display and every program start, so all of them inherit
    // it.
    enter_private_network();
    e2e::VirtualDisplay display;
    if (!display.ready()) {
        std::printf("no virtual display: %s\n", display.failure().c_str());
        return;
    }
    PixelProbe probe(display.name());
    if (!probe.ready()) {
        std::printf("cannot open display %s\n", display.name().c_str());
        return;
    }
    const int pairs = setting("QUORVANE_BENCH_PAIRS", 15);
    const int idle_s = setting("QUORVANE_BENCH_IDLE_S", 30);
    const char* other_stage = std::getenv("QUORVANE_BENCH_STAGE");
    // Only the shell is taken from the other stage; the bare window's page and service stay with
    // this build.
    const std::filesystem::path stage = other_stage != nullptr ? other_stage : QUORVANE_STAGE_DIR;
    const Program shell{"shell", stage / "quorvane-ai", {}, "Quorvane.AI"};
    // The bare program gets the splash page and the bare port, which bare_webview injects as the
    // port global at document start.
    const Program bare{
        "bare",
        QUORVANE_BARE_WEBVIEW,
        {"file://" +
             (std::filesystem::path(QUORVANE_SOURCE_DIR) / "splash" / "index.html").string(),
         std::to_string(kBareServicePort)},
        "bare"};
    std::printf("%d interleaved pairs, %d s idle side by side\n", pairs, idle_s);

    Figure start_page{"exec -> start page painted", "ms"};
    Figure service_page{"exec -> service page painted", "ms"};
    Figure cpu{"idle process CPU (utime+stime)", "%"};
    Figure run{"idle process CPU (run time)", "%"};
    Figure wakeups{"idle wake-ups (own threads)", "/s"};
    Figure pss{"idle tree PSS", "MiB"};
    int failures = 0;
    IdleSample last_shell, last_bare;

    for (int pair = 0; pair < pairs; ++pair) {
        // This is only a warning; the pair still runs.
        if (port_answers(kShellServicePort) || port_answers(kBareServicePort)) {
            std::printf("pair %d: a service port is still taken\n", pair + 1);
        }
        // The service's home lives for one iteration and is removed after the service is killed at
        // the end of it.
        testing::ScopedTempDir service_home;
        auto bare_service = start_bare_service(service_home);
        if (!bare_service) {
            std::printf("pair %d: the bare window's service did not start\n", pair + 1);
            ++failures;
            continue;
        }
        // Alternate which program starts first; the first idles while the second starts.
        const bool shell_first = pair % 2 == 0;
        std::optional<Running> shell_run, bare_run;
        PaintTimes shell_times, bare_times;
        for (int turn = 0; turn < 2; ++turn) {
            // With shell_first, turn 0 starts the shell and turn 1 the bare window; otherwise the
            // two are swapped.
            if ((turn == 0) == shell_first) {
                shell_run.emplace(display, shell);
                shell_times = shell_run->wait_painted(probe, 30s);
                // Only the program that started first moves aside, so the second one's pixels are
                // not covered by it.
                if (turn == 0) shell_run->move_aside(probe);
            } else {
                bare_run.emplace(display, bare);
                bare_times = bare_run->wait_painted(probe, 30s);
                if (turn == 0) bare_run->move_aside(probe);
            }
        }
        if (!shell_times.service_page_ms || !bare_times.service_page_ms) {
            std::printf("pair %d: a service page was not seen (shell %s, bare %s)\n", pair + 1,
                        shell_times.service_page_ms ? "yes" : "no",
                        bare_times.service_page_ms ? "yes" : "no");
            if (!shell_times.service_page_ms) std::printf("%s\n", shell_run->output().c_str());
            ++failures;
            (void)bare_service->kill();
            continue;
        }
        start_page.add(shell_times.start_page_ms, bare_times.start_page_ms);
        service_page.add(shell_times.service_page_ms, bare_times.service_page_ms);

        // Both on their service page: let the start-up settle, then count side by side.
        std::this_thread::sleep_for(5s);
        // The bare window's service runs outside the bare window's process tree, so it is added to
        // that tree by hand.
        Idle idle[2] = {{shell_run->pid(), {}, {}}, {bare_run->pid(), {bare_service->pid()}, {}}};
        // Both "before" snapshots are taken back to back, and one shared sleep follows, so both
        // programs are measured over the same interval.
        for (Idle& one : idle) one.before = counters_of(one.pid);
        const auto from = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idle_s));
        // The measured interval is used rather than idle_s, so an oversleep does not inflate the
        // rates.
        const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
        IdleSample samples[2];
        for (int i = 0; i < 2; ++i) {
            const ProcessCounters after = counters_of(idle[i].pid);
            // For example, 0.3 s of CPU over 30 s gives 1%.
            samples[i].cpu_percent = (after.cpu_s - idle[i].before.cpu_s) / seconds * 100;
            samples[i].run_percent = growth(idle[i].before.run_s, after.run_s) / seconds * 100;
            // Wake-ups are context switches of the program's own threads only, not of its whole
            // tree.
            samples[i].wakeups_per_s = growth(idle[i].before.switches, after.switches) / seconds;
            std::vector<int> tree = tree_of(idle[i].pid);
            tree.insert(tree.end(), idle[i].extra.begin(), idle[i].extra.end());
            for (int pid : tree) {
                const double mib = pss_mib(pid);
                samples[i].tree_pss_mib += mib;
                samples[i].pss_by_name[command_name(pid)] += mib;
            }
        }
        cpu.add(samples[0].cpu_percent, samples[1].cpu_percent);
        run.add(samples[0].run_percent, samples[1].run_percent);
        wakeups.add(samples[0].wakeups_per_s, samples[1].wakeups_per_s);
        pss.add(samples[0].tree_pss_mib, samples[1].tree_pss_mib);
        // Only the last pair's per-process breakdown is kept for printing at the end.
        last_shell = samples[0];
        last_bare = samples[1];
        std::printf(
            "pair %2d: start %.0f/%.0f ms, service %.0f/%.0f ms, cpu %.2f/%.2f %% (run %.3f/%.3f), "
            "wake-ups %.1f/%.1f /s, pss %.1f/%.1f MiB (shell/bare)\n",
            pair + 1, shell_times.start_page_ms.value_or(-1), bare_times.start_page_ms.value_or(-1),
            *shell_times.service_page_ms, *bare_times.service_page_ms, samples[0].cpu_percent,
            samples[1].cpu_percent, samples[0].run_percent, samples[1].run_percent,
            samples[0].wakeups_per_s, samples[1].wakeups_per_s, samples[0].tree_pss_mib,
            samples[1].tree_pss_mib);
        // Flushing lets each pair's line show while the long run is still going.
        std::fflush(stdout);
        // The programs go first, then the service, and the ports are given up to 5 seconds to
        // close; a port still taken is reported at the start of the next pair.
        shell_run.reset();
        bare_run.reset();
        (void)bare_service->kill();
        (void)bare_service->wait_for(5s);
        e2e::eventually(
            [] { return !port_answers(kShellServicePort) && !port_answers(kBareServicePort); }, 5s);
    }
    for (const Figure* figure : {&start_page, &service_page, &cpu, &run, &wakeups, &pss}) {
        figure->print();
    }
    print_tree("shell", last_shell);
    print_tree("bare", last_bare);
    if (failures > 0) std::printf("failed pairs: %d\n", failures);
}

QUORVANE_BENCH("app/startup_and_idle", startup_and_idle);

}  // namespace
}  // namespace quorvane::bench
