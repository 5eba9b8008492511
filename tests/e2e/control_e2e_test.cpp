// Second starts, focus requests, the indicator window and the stop hotkey of the staged shell
// under Xvfb with openbox.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/harness.h"

// Last: the X headers define macros such as None and Bool.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quorvane::e2e {
namespace {

using namespace std::chrono_literals;

std::uint64_t now_millis() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// A window id as xdotool prints it (decimal) from the first hexadecimal id in an xprop line.
std::string decimal_id(const std::string& xprop_line) {
    std::smatch match;
    if (!std::regex_search(xprop_line, match, std::regex(R"(0x[0-9a-fA-F]+)"))) return "";
    return std::to_string(std::stoull(match[0], nullptr, 16));
}

// Whether the keyboard of `display_name` has both Caps Lock and Num Lock locked.
bool caps_lock_and_num_lock_on(const std::string& display_name) {
    const std::unique_ptr<Display, decltype(&XCloseDisplay)> display(
        XOpenDisplay(display_name.c_str()), &XCloseDisplay);
    if (!display) return false;
    XkbStateRec state{};
    if (XkbGetState(display.get(), XkbUseCoreKbd, &state) != Success) return false;
    const unsigned int num_lock = XkbKeysymToModifiers(display.get(), XK_Num_Lock);
    const unsigned int both = LockMask | num_lock;
    return num_lock != 0 && (state.locked_mods & both) == both;
}

class ControlE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(display_.ready()) << "no virtual display: " << display_.failure();
    }
    void TearDown() override {
        if (other_window_) (void)other_window_->kill();
    }

    // The shell's environment with another data folder: what the second process writes itself
    // lands there, so the shell's own folder shows what reached the first instance.
    std::vector<std::pair<std::string, std::string>> second_environment(const Shell& shell) {
        auto environment = shell.environment();
        for (auto& [name, value] : environment) {
            if (name == "APPDATA") value = second_appdata_.path().string();
        }
        return environment;
    }
    // Runs a start of the shell to its end: its standard output and error, then "exit=<code>".
    std::string run_start(const std::vector<std::pair<std::string, std::string>>& environment,
                          const std::vector<std::string>& arguments) {
        std::vector<std::string> command{
            "sh", "-c", "\"$0\" \"$@\" 2>&1; echo \"exit=$?\"",
            (std::filesystem::path(QUORVANE_STAGE_DIR) / "quorvane-ai").string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return run_command(command, environment);
    }
    std::string active_window() const {
        return decimal_id(display_.x({"xprop", "-root", "_NET_ACTIVE_WINDOW"}));
    }
    std::string pointer_window() const {
        const std::string location = display_.x({"xdotool", "getmouselocation", "--shell"});
        std::smatch match;
        return std::regex_search(location, match, std::regex(R"(WINDOW=(\d+))")) ? match[1].str()
                                                                                 : "";
    }
    std::string root_window() const { return decimal_id(display_.x({"xwininfo", "-root"})); }
    // Another client's window, made active.
    std::string activate_other_window() {
        auto started = platform::start_process({"/usr/bin/xmessage",
                                                {"-name", "other", "ett annat program"},
                                                second_appdata_.path(),
                                                {{"DISPLAY", display_.name()}},
                                                second_appdata_.path() / "xmessage.log"});
        if (!started) return "";
        other_window_ = std::move(started.value());
        std::string id;
        eventually(
            [&] {
                const auto ids =
                    display_.x({"xdotool", "search", "--onlyvisible", "--name", "^other$"});
                id = ids.substr(0, ids.find('\n'));
                return !id.empty();
            },
            10s);
        display_.x({"xdotool", "windowactivate", "--sync", id});
        eventually([&] { return active_window() == id; }, 5s);
        return id;
    }
    bool indicator_hidden_within(std::chrono::milliseconds limit) const {
        return eventually(
            [&] {
                return display_.x({"xdotool", "search", "--onlyvisible", "--name", "^Quorvane AI$"})
                    .empty();
            },
            limit);
    }
    void write_activity(const Shell& shell, std::uint64_t at) {
        testing::write_file(shell.data_dir() / "control-active.json",
                            "{\"at\":" + std::to_string(at) + "}");
    }

    VirtualDisplay display_;
    testing::ScopedTempDir bare_;
    testing::ScopedTempDir second_appdata_;
    std::optional<platform::ChildProcess> other_window_;
};

TEST_F(ControlE2E, SecondStartHandsOverExitsZeroAndBringsTheMinimizedWindowBack) {
    Shell shell(display_);
    shell.start();
    auto main = shell.find_window("Quorvane.AI", 30s);
    ASSERT_TRUE(main) << shell.output();
    display_.x({"xdotool", "windowminimize", "--sync", main->id});
    ASSERT_TRUE(eventually(
        [&] {
            return display_.x({"xprop", "-id", main->id, "WM_STATE"}).find("Iconic") !=
                   std::string::npos;
        },
        5s));
    const std::string other = activate_other_window();
    ASSERT_FALSE(other.empty());

    const std::string output =
        run_start(second_environment(shell), {"quorvane://handoff/pr_e2e_second"});
    EXPECT_NE(output.find("exit=0"), std::string::npos) << output;
    EXPECT_EQ(output.find("kunde inte"), std::string::npos) << output;

    // The second process wrote its own file, and nothing else of it is left behind.
    const auto second_folder = second_appdata_.path() / "Quorvane.AI";
    EXPECT_EQ(testing::read_file(second_folder / "handoff.json"), R"({"id":"pr_e2e_second"})");
    EXPECT_FALSE(std::filesystem::exists(second_folder / "app.log"));
    // The first instance wrote the same file again in its own folder.
    EXPECT_TRUE(eventually(
        [&] {
            return testing::read_file(shell.data_dir() / "handoff.json") ==
                   R"({"id":"pr_e2e_second"})";
        },
        5s));
    // The minimized window is back and active, taken from the other program.
    EXPECT_TRUE(eventually([&] { return active_window() == main->id; }, 5s))
        << "active: " << active_window() << ", main: " << main->id << ", other: " << other;
    EXPECT_NE(display_.x({"xprop", "-id", main->id, "WM_STATE"}).find("Normal"), std::string::npos);
    const std::string windows =
        display_.x({"xdotool", "search", "--onlyvisible", "--name", "^Quorvane.AI$"});
    EXPECT_EQ(std::count(windows.begin(), windows.end(), '\n'), 1) << windows;
    EXPECT_EQ(testing::read_file(shell.data_dir() / "app.log").find("appen startade"),
              testing::read_file(shell.data_dir() / "app.log").rfind("appen startade"))
        << "one start line only";
}

TEST_F(ControlE2E, SecondStartWithAsLongACommandLineAsExecveTakesIsHandedOver) {
    Shell shell(display_);
    shell.start();
    ASSERT_TRUE(shell.find_window("Quorvane.AI", 30s)) << shell.output();

    // Arguments of bytes that are not UTF-8, each as long as execve lets one be, up to near what
    // it takes under a large stack limit (6 MiB, the environment included), then a link.
    constexpr std::size_t kLongestArgument = 128 * 1024;
    const std::size_t bytes = 6 * 1024 * 1024 - 64 * 1024;
    std::vector<std::string> arguments;
    for (std::size_t total = 0; total < bytes; total += arguments.back().size() + 1) {
        arguments.emplace_back(std::min(kLongestArgument, bytes - total) - 1, '\xE9');
    }
    arguments.push_back("quorvane://handoff/pr_e2e_long");
    const auto log = second_appdata_.path() / "second.log";
    auto second = [&] {
        const testing::ScopedStackLimit large_stack(RLIM_INFINITY);
        return platform::start_process({std::filesystem::path(QUORVANE_STAGE_DIR) / "quorvane-ai",
                                        arguments, second_appdata_.path(),
                                        second_environment(shell), log});
    }();
    ASSERT_TRUE(second) << second.error();
    const auto status = second->wait_for(30s);
    ASSERT_TRUE(status && status.value()) << testing::read_file(log);
    EXPECT_EQ(status.value()->value, 0u) << testing::read_file(log);
    EXPECT_EQ(testing::read_file(log).find("kunde inte"), std::string::npos)
        << testing::read_file(log);
    EXPECT_TRUE(eventually(
        [&] {
            return testing::read_file(shell.data_dir() / "handoff.json") ==
                   R"({"id":"pr_e2e_long"})";
        },
        5s));
}

TEST_F(ControlE2E, LinkOpenedThroughTheDesktopReachesTheRunningShell) {
    Shell shell(display_);
    shell.start();
    ASSERT_TRUE(shell.find_window("Quorvane.AI", 30s)) << shell.output();
    // The scheme is registered by the setup hook.
    ASSERT_TRUE(eventually(
        [&] { return !testing::read_file(shell.home() / "config" / "mimeapps.list").empty(); },
        10s));
    const std::string output =
        run_command({"sh", "-c",
                     "dbus-run-session -- gio open 'quorvane://handoff/pr_x' 2>&1; "
                     "echo \"exit=$?\""},
                    second_environment(shell));
    EXPECT_NE(output.find("exit=0"), std::string::npos) << output;
    EXPECT_TRUE(eventually(
        [&] { return testing::read_file(shell.data_dir() / "handoff.json") == R"({"id":"pr_x"})"; },
        15s))
        << output;
}

TEST_F(ControlE2E, AttentionRequestSetsTheUrgencyHintWithoutTakingTheFocus) {
    Shell shell(display_);
    shell.start();
    auto main = shell.find_window("Quorvane.AI", 30s);
    ASSERT_TRUE(main) << shell.output();
    const std::string other = activate_other_window();
    ASSERT_FALSE(other.empty());

    testing::write_file(shell.data_dir() / "focus-request.json", R"({"attention":true})");
    EXPECT_TRUE(eventually(
        [&] { return !std::filesystem::exists(shell.data_dir() / "focus-request.json"); }, 5s));
    EXPECT_TRUE(eventually(
        [&] {
            return display_.x({"xprop", "-id", main->id, "WM_HINTS"}).find("urgency hint") !=
                   std::string::npos;
        },
        5s));
    EXPECT_EQ(active_window(), other);

    // A request without the quoted word focuses the window, which ends the urgency.
    testing::write_file(shell.data_dir() / "focus-request.json", "{}");
    EXPECT_TRUE(eventually([&] { return active_window() == main->id; }, 5s));
    EXPECT_TRUE(eventually(
        [&] {
            return display_.x({"xprop", "-id", main->id, "WM_HINTS"}).find("urgency hint") ==
                   std::string::npos;
        },
        5s));
}

// Pixels of the screen's rectangle with every channel above 180: light text on a dark ground.
int light_pixels(const VirtualDisplay& display, const WindowInfo& window) {
    const std::string crop = std::to_string(window.width) + "x" + std::to_string(window.height) +
                             "+" + std::to_string(window.x) + "+" + std::to_string(window.y);
    const std::string pixels =
        display.x({"import", "-window", "root", "-crop", crop, "-depth", "8", "txt:-"});
    int light = 0;
    const std::regex colour(R"(#([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})([0-9A-Fa-f]{2}))");
    for (auto it = std::sregex_iterator(pixels.begin(), pixels.end(), colour);
         it != std::sregex_iterator(); ++it) {
        const auto& match = *it;
        if (std::stoi(match[1], nullptr, 16) > 180 && std::stoi(match[2], nullptr, 16) > 180 &&
            std::stoi(match[3], nullptr, 16) > 180) {
            ++light;
        }
    }
    return light;
}

// The process ids of the shell's WebKit web processes.
std::vector<int> web_processes(const Shell& shell) {
    const std::string shell_pid =
        run_command({"pgrep", "-P", std::to_string(shell.pid()), "-x", "quorvane-ai"});
    if (shell_pid.empty()) return {};
    std::istringstream ids(run_command(
        {"pgrep", "-P", shell_pid.substr(0, shell_pid.find('\n')), "-x", "WebKitWebProces"}));
    std::vector<int> pids;
    for (int pid = 0; ids >> pid;) pids.push_back(pid);
    return pids;
}

int web_process_count(const Shell& shell) {
    return static_cast<int>(web_processes(shell).size());
}

// Kills the shell's one web process and waits until it has gone: its id, or 0 when there was
// not exactly one or it did not go.
int kill_the_web_process(const Shell& shell) {
    const auto running = web_processes(shell);
    if (running.size() != 1 || ::kill(running.front(), SIGKILL) != 0) return 0;
    return eventually([&] { return process_gone(running.front()); }, 5s) ? running.front() : 0;
}

// The main window's start page again, which finds the service and hands over once more.
bool main_page_loaded_again(const Shell& shell, std::size_t requests_before) {
    return eventually([&] { return page_requests(shell) >= requests_before + 2; }, 15s);
}

TEST_F(ControlE2E, IndicatorShowsClickThroughAtItsPlaceWhileActiveAndSurvivesBeingClosed) {
    Shell shell(display_);
    shell.start();
    ASSERT_TRUE(shell.find_window("Quorvane.AI", 30s)) << shell.output();
    display_.x({"xdotool", "mousemove", "200", "200"});

    // The service refreshes its stamp every few seconds.
    write_activity(shell, now_millis());
    auto indicator = shell.find_window("Quorvane AI", 10s);
    ASSERT_TRUE(indicator);
    EXPECT_EQ(indicator->x, 1580);
    EXPECT_EQ(indicator->y, 970);
    EXPECT_EQ(indicator->width, 300);
    EXPECT_EQ(indicator->height, 34);
    const std::string state = display_.x({"xprop", "-id", indicator->id, "_NET_WM_STATE"});
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    EXPECT_NE(active_window(), indicator->id) << "the indicator takes no focus";

    // Click-through: the pointer over the indicator is over what lies below it.
    display_.x({"xdotool", "mousemove", "1730", "987"});
    EXPECT_TRUE(eventually([&] { return pointer_window() == root_window(); }, 3s))
        << pointer_window();
    display_.screenshot(std::filesystem::path(QUORVANE_BINARY_DIR) / "e2e-indicator.png");
    // Its own line, painted in the one web process it shares with the main window.
    EXPECT_TRUE(eventually([&] { return light_pixels(display_, *indicator) > 40; }, 5s))
        << "the indicator shows no line of text";
    EXPECT_EQ(web_process_count(shell), 1);

    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(2s);
        write_activity(shell, now_millis());
    }
    auto still = shell.find_window("Quorvane AI", 1s);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->x, 1580);
    EXPECT_EQ(still->y, 970);

    // The last write, as if made 27 s ago: hidden once it is 30 s old.
    write_activity(shell, now_millis() - 27'000);
    EXPECT_TRUE(indicator_hidden_within(10s));

    // Closed from outside while shown: rebuilt hidden, shown again when activity begins anew.
    write_activity(shell, now_millis());
    ASSERT_TRUE(shell.find_window("Quorvane AI", 10s));
    for (int round = 0; round < 3; ++round) {
        display_.x({"wmctrl", "-c", "Quorvane AI"});
        ASSERT_TRUE(indicator_hidden_within(5s));
        write_activity(shell, 1);
        std::this_thread::sleep_for(500ms);
        write_activity(shell, now_millis());
        auto rebuilt = shell.find_window("Quorvane AI", 10s);
        ASSERT_TRUE(rebuilt) << shell.output();
        EXPECT_EQ(rebuilt->x, 1580);
        EXPECT_EQ(rebuilt->y, 970);
    }
    EXPECT_FALSE(shell.wait(0ms)) << "the shell ended: " << shell.output();
    // Each webview of the indicator was built without a complaint of the toolkit's.
    EXPECT_EQ(shell.output().find("CRITICAL"), std::string::npos) << shell.output();
}

TEST_F(ControlE2E, AKilledWebProcessBringsBackTheServicePageAndTheIndicatorsLine) {
    Shell shell(display_);
    shell.start();
    auto main_window = shell.find_window("Quorvane.AI", 30s);
    ASSERT_TRUE(main_window) << shell.output();
    // The band in the middle of the window that holds the service page's heading.
    WindowInfo heading = *main_window;
    heading.x += heading.width / 2 - 300;
    heading.y += heading.height / 2 - 60;
    heading.width = 600;
    heading.height = 120;
    // The start page's attempt and the hand-over.
    ASSERT_TRUE(eventually([&] { return page_requests(shell) >= 2; }, 30s)) << shell.output();
    ASSERT_TRUE(eventually([&] { return light_pixels(display_, heading) > 200; }, 10s))
        << "the service page is not painted";
    display_.x({"xdotool", "mousemove", "200", "200"});
    write_activity(shell, now_millis());
    auto indicator = shell.find_window("Quorvane AI", 10s);
    ASSERT_TRUE(indicator);
    ASSERT_TRUE(eventually([&] { return light_pixels(display_, *indicator) > 40; }, 5s));

    const std::size_t requests_before = page_requests(shell);
    ASSERT_NE(kill_the_web_process(shell), 0);
    EXPECT_TRUE(main_page_loaded_again(shell, requests_before))
        << testing::read_file(shell.data_dir() / "service.log");
    EXPECT_TRUE(eventually([&] { return light_pixels(display_, heading) > 200; }, 10s))
        << "the service page is not painted again";
    // Hidden and shown again, so that the window's old pixels are gone from the screen.
    write_activity(shell, now_millis() - 29'000);
    ASSERT_TRUE(indicator_hidden_within(10s));
    std::this_thread::sleep_for(3s);
    write_activity(shell, now_millis());
    ASSERT_TRUE(shell.find_window("Quorvane AI", 10s));
    EXPECT_TRUE(eventually([&] { return light_pixels(display_, *indicator) > 40; }, 10s))
        << "the indicator's line is not painted again";
    display_.screenshot(std::filesystem::path(QUORVANE_BINARY_DIR) / "e2e-after-web-process.png");
    EXPECT_EQ(web_process_count(shell), 1);
    EXPECT_FALSE(shell.wait(0ms)) << "the shell ended: " << shell.output();
}

// The one web process ends while the indicator is hidden: the main window loads its page again
// at once, the indicator when it is next shown.
TEST_F(ControlE2E, AWebProcessKilledWhileTheIndicatorIsHiddenLeavesItsPageToLoadOnItsNextShow) {
    Shell shell(display_);
    shell.start();
    ASSERT_TRUE(shell.find_window("Quorvane.AI", 30s)) << shell.output();
    ASSERT_TRUE(eventually([&] { return page_requests(shell) >= 2; }, 30s)) << shell.output();
    display_.x({"xdotool", "mousemove", "200", "200"});
    write_activity(shell, now_millis());
    auto indicator = shell.find_window("Quorvane AI", 10s);
    ASSERT_TRUE(indicator);
    ASSERT_TRUE(eventually([&] { return light_pixels(display_, *indicator) > 40; }, 5s));
    write_activity(shell, now_millis() - 29'000);
    ASSERT_TRUE(indicator_hidden_within(10s));
    // Its line is off the screen: a line seen there later was painted anew.
    ASSERT_TRUE(eventually([&] { return light_pixels(display_, *indicator) <= 40; }, 5s));

    const std::size_t requests_before = page_requests(shell);
    ASSERT_NE(kill_the_web_process(shell), 0);
    ASSERT_TRUE(main_page_loaded_again(shell, requests_before))
        << testing::read_file(shell.data_dir() / "service.log");

    write_activity(shell, now_millis());
    ASSERT_TRUE(shell.find_window("Quorvane AI", 10s));
    // Judged by its pixels: a view left without its web process paints nothing in a window
    // mapped anew.
    EXPECT_TRUE(eventually([&] { return light_pixels(display_, *indicator) > 40; }, 10s))
        << "the indicator's line is not painted after its web process ended while it was hidden";
    display_.screenshot(std::filesystem::path(QUORVANE_BINARY_DIR) / "e2e-hidden-web-process.png");
    EXPECT_EQ(web_process_count(shell), 1);
    EXPECT_FALSE(shell.wait(0ms)) << "the shell ended: " << shell.output();
}

// A web process that ends right after a reload is replaced, but no sooner than the spacing
// after that reload. Each process is killed only once its page has reached the service: WebKit
// ends the whole shell when a web process dies before it has reported to it. The spacing is
// judged only when a reload without it would have come before the bound; a machine too slow
// for that skips the test with the times it measured.
TEST_F(ControlE2E, AWebProcessThatEndsRightAfterAReloadIsReplacedNoSoonerThanTheSpacing) {
    using std::chrono::steady_clock;
    const auto millis = [](auto duration) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    };
    // The spacing, less the clock's rounding.
    constexpr long long kBound = 4900;
    Shell shell(display_);
    shell.start();
    ASSERT_TRUE(shell.find_window("Quorvane.AI", 30s)) << shell.output();
    ASSERT_TRUE(eventually([&] { return page_requests(shell) >= 2; }, 30s)) << shell.output();
    const std::size_t requests_at_start = page_requests(shell);
    const auto first_killed = steady_clock::now();
    const int first = kill_the_web_process(shell);
    ASSERT_NE(first, 0);

    // The first reload comes at once.
    ASSERT_TRUE(main_page_loaded_again(shell, requests_at_start))
        << testing::read_file(shell.data_dir() / "service.log");
    const auto first_reload_seen = steady_clock::now();
    ASSERT_TRUE(eventually(
        [&] {
            const auto running = web_processes(shell);
            return running.size() == 1 && running.front() != first;
        },
        5s));
    const std::size_t requests_after_reload = page_requests(shell);
    ASSERT_NE(kill_the_web_process(shell), 0);
    const auto second_gone = steady_clock::now();

    steady_clock::time_point seen;
    ASSERT_TRUE(eventually(
        [&] {
            if (page_requests(shell) <= requests_after_reload) return false;
            seen = steady_clock::now();
            return true;
        },
        20s))
        << "no reload after the second kill: "
        << testing::read_file(shell.data_dir() / "service.log");
    EXPECT_TRUE(eventually([&] { return page_requests(shell) >= requests_after_reload + 2; }, 10s))
        << testing::read_file(shell.data_dir() / "service.log");
    EXPECT_TRUE(eventually([&] { return web_process_count(shell) == 1; }, 5s));
    EXPECT_FALSE(shell.wait(0ms)) << "the shell ended: " << shell.output();

    // The first reload came after the first kill, so the next one comes no sooner than the
    // spacing after that kill. Without the spacing it would come as long after the second kill
    // as the first reload took to reach the service after the first.
    const auto second_kill_after = millis(second_gone - first_killed);
    const auto reload_took = millis(first_reload_seen - first_killed);
    if (second_kill_after + reload_took >= kBound) {
        GTEST_SKIP() << "too slow to judge the spacing: the second web process was gone "
                     << second_kill_after << " ms after the first kill and a reload took "
                     << reload_took << " ms to reach the service (the next one came after "
                     << millis(seen - first_killed) << " ms)";
    }
    EXPECT_GE(millis(seen - first_killed), kBound)
        << "second web process gone " << second_kill_after << " ms after the first kill";
}

TEST_F(ControlE2E, StopHotkeyWritesOncePerPress) {
    Shell shell(display_);
    shell.start();
    ASSERT_TRUE(shell.find_window("Quorvane.AI", 30s)) << shell.output();
    const auto stop_file = shell.data_dir() / "control-stop.json";
    auto written = [&] { return std::filesystem::exists(stop_file); };

    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    display_.x({"xdotool", "key", "ctrl+alt+End"});
    ASSERT_TRUE(eventually(written, 5s));
    const std::string text = testing::read_file(stop_file);
    const std::string prefix = R"({"source":"snabbtangent Ctrl+Alt+End","at":)";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_GE(std::stoll(text.substr(prefix.size())), before);

    // Held down well past the keyboard's repeat delay: one press, and the release writes nothing.
    std::filesystem::remove(stop_file);
    display_.x({"xdotool", "keydown", "ctrl+alt+End"});
    ASSERT_TRUE(eventually(written, 5s));
    std::filesystem::remove(stop_file);
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(written()) << "a repeat counted as a press";
    display_.x({"xdotool", "keyup", "ctrl+alt+End"});
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(written()) << "the release wrote the file";

    // With Caps Lock on, the combination still reaches the shell.
    display_.x({"xdotool", "key", "Caps_Lock"});
    display_.x({"xdotool", "key", "ctrl+alt+End"});
    EXPECT_TRUE(eventually(written, 5s));
    display_.x({"xdotool", "key", "Caps_Lock"});
}

TEST_F(ControlE2E, StopHotkeyWritesOncePerPressWithCapsLockAndNumLockBothOn) {
    Shell shell(display_);
    shell.start();
    ASSERT_TRUE(shell.find_window("Quorvane.AI", 30s)) << shell.output();
    const auto stop_file = shell.data_dir() / "control-stop.json";
    auto written = [&] { return std::filesystem::exists(stop_file); };

    display_.x({"xdotool", "key", "Caps_Lock", "Num_Lock"});
    ASSERT_TRUE(caps_lock_and_num_lock_on(display_.name()));

    for (int press = 0; press < 3; ++press) {
        display_.x({"xdotool", "key", "ctrl+alt+End"});
        ASSERT_TRUE(eventually(written, 5s)) << "press " << press;
        std::filesystem::remove(stop_file);
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(written()) << "press " << press << " wrote the file twice";
    }
    display_.x({"xdotool", "key", "Caps_Lock", "Num_Lock"});
}

TEST_F(ControlE2E, CombinationHeldByAnotherClientFailsTheStart) {
    // A shell of another session (its own runtime folder) holds Ctrl+Alt+End.
    Shell holder(display_);
    holder.start();
    ASSERT_TRUE(holder.find_window("Quorvane.AI", 30s)) << holder.output();

    Shell refused(display_);
    const std::string output = run_start(refused.environment(), {});
    EXPECT_NE(output.find("kunde inte bygga Quorvane.AI: "), std::string::npos) << output;
    EXPECT_EQ(output.find("exit=0"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(refused.data_dir() / "app.log"));
    const std::string windows =
        display_.x({"xdotool", "search", "--onlyvisible", "--name", "^Quorvane.AI$"});
    EXPECT_EQ(std::count(windows.begin(), windows.end(), '\n'), 1) << windows;
}

}  // namespace
}  // namespace quorvane::e2e
