// The time from closing the main window to the end of the process: the staged shell with its
// service against a bare GTK + WebKit program closed the same way, and their ratio.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "../bench.h"
#include "e2e/harness.h"
#include "platform/process.h"
#include "support/scoped.h"

namespace quorvane::bench {
namespace {

using namespace std::chrono_literals;

// Starts `program`, waits for its window and a settled page, closes the window through the
// window manager and returns the milliseconds until the process has ended; negative on failure.
double close_to_exit_ms(const e2e::VirtualDisplay& display, const std::filesystem::path& program,
                        const std::string& title) {
    // Each run gets a fresh temporary home, so no settings, caches or data carry over between
    // repetitions or between the two programs.
    testing::ScopedTempDir home;
    // The program starts in its own folder with the display, sandbox, compositing and
    // accessibility switches set in its environment, and everything it prints goes to a log inside
    // the temporary home.
    auto child = platform::start_process({program,
                                          {},
                                          program.parent_path(),
                                          {{"DISPLAY", display.name()},
                                           {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
                                           {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                           {"NO_AT_BRIDGE", "1"},
                                           {"APPDATA", home.path().string()},
                                           {"HOME", home.path().string()},
                                           {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                           {"XDG_DATA_HOME", (home.path() / "data").string()}},
                                          home.path() / "output.log"});
    // A program that cannot be started counts as a failed run.
    if (!child) return -1;
    const bool shown = e2e::eventually(
        [&] {
            // The anchors make xdotool match the whole title, so only a visible window named
            // exactly as given, such as "bare", is found.
            return !display.x({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"})
                        .empty();
        },
        30s);
    // A window that has not appeared within 30 seconds gets its process killed, and the run counts
    // as failed.
    if (!shown) {
        (void)child->kill();
        return -1;
    }
    // The clock starts only after this fixed wait, so start-up time never enters the figure.
    std::this_thread::sleep_for(3s);  // the service up and its page shown
    const auto start = std::chrono::steady_clock::now();
    // wmctrl asks the window manager to close the window by its title, as a user would; the start
    // time was taken just before, so the request itself is counted.
    display.x({"wmctrl", "-c", title});
    while (true) {
        auto status = child->try_wait();
        // The wait ends when try_wait reports an exit status or fails; a failure also stops the
        // clock, and the elapsed time is still returned.
        if (!status || status.value()) break;
        if (std::chrono::steady_clock::now() - start > 30s) {
            (void)child->kill();
            return -1;
        }
        // Polling every millisecond sets the resolution of the figure.
        std::this_thread::sleep_for(1ms);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void exit_after_close() {
    e2e::VirtualDisplay display;
    if (!display.ready()) {
        std::printf("no virtual display: %s\n", display.failure().c_str());
        return;
    }
    const std::filesystem::path shell = std::filesystem::path(QUORVANE_STAGE_DIR) / "quorvane-ai";
    const std::filesystem::path bare = QUORVANE_BARE_WEBVIEW;
    constexpr int kRepetitions = 5;
    // Counts the failed runs of both programs together.
    double failures = 0;
    auto timed = [&](const std::filesystem::path& program, const std::string& title) {
        // If every run fails, the minimum stays at 1e9 and the median at 0, so the ratio below is
        // not printed.
        Timing timing{1e9, 0, 0};
        std::vector<double> samples;
        for (int i = 0; i < kRepetitions; ++i) {
            const double ms = close_to_exit_ms(display, program, title);
            if (ms < 0) {
                ++failures;
                continue;
            }
            samples.push_back(ms);
        }
        if (samples.empty()) return timing;
        std::sort(samples.begin(), samples.end());
        // The median is the sample at size / 2: with five samples that is index 2, and with four,
        // after a failure, it is also index 2, the upper of the two middle values.
        return Timing{samples.front(), samples[samples.size() / 2], samples.back()};
    };
    // The bare program runs all of its repetitions before the shell starts; the two are not
    // interleaved.
    const Timing bare_timing = timed(bare, "bare");
    const Timing shell_timing = timed(shell, "Quorvane.AI");
    std::printf("bare webview   min %.1f  median %.1f  max %.1f ms\n", bare_timing.min_ms,
                bare_timing.median_ms, bare_timing.max_ms);
    std::printf("shell          min %.1f  median %.1f  max %.1f ms\n", shell_timing.min_ms,
                shell_timing.median_ms, shell_timing.max_ms);
    if (bare_timing.median_ms > 0) {
        std::printf("ratio (median) %.2f\n", shell_timing.median_ms / bare_timing.median_ms);
    }
    if (failures > 0) std::printf("failed runs: %.0f\n", failures);
}

QUORVANE_BENCH("app/close_to_exit", exit_after_close);

}  // namespace
}  // namespace quorvane::bench
