/*
 * Tests the control pass, which reads two data-folder files. control-active.json holds an "at"
 * stamp in milliseconds that shows the indicator window while the stamp is less than 30 s old.
 * focus-request.json brings the main window forward and is consumed. ControlLoopTest runs
 * control_pass against a RecordingApp and compares the window operations it logs, while
 * ControlState, for instance its shown flag, carries over from pass to pass. Other tests cover
 * stamp parsing, pixel truncation, the indicator's settings, placement on the monitor under the
 * cursor, and the loop's sleep-then-pass order.
 */
#include "control/control_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "common/file_text.h"
#include "platform/testing/recording_app.h"
#include "support/refusals.h"
#include "support/scoped.h"

namespace quorvane {
namespace {

using platform::Monitor;
using platform::WindowSettings;
using platform::testing::RecordingApp;
using Entries = std::vector<std::string>;

// A fixed "now" in milliseconds since 1970, so stamps can be built relative to it.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// The stamp must be a non-negative integer within the uint64 range under the exact key "at" of one
// object. It is active while now - at < 30 000, so 29 999 ms old is active and 30 000 is not. A
// stamp at or after now, even the uint64 maximum, also counts as active.
TEST(ActivityRule, Table) {
    struct Case {
        std::string text;
        bool active;
    } cases[] = {
        {R"({"at":)" + std::to_string(kNow - 29'999) + "}", true},
        {R"({"at":)" + std::to_string(kNow - 30'000) + "}", false},
        {R"({"at":)" + std::to_string(kNow) + "}", true},
        {R"({"at":)" + std::to_string(kNow + 600'000) + "}", true},
        {R"({"at":0})", false},
        {" \n{\"other\":1,\"at\":" + std::to_string(kNow - 5) + "}\r\n\t", true},
        {R"({"at":)" + std::to_string(kNow) + ".0}", false},
        {R"({"at":)" + std::to_string(kNow / 1000) + "e3}", false},
        {R"({"at":")" + std::to_string(kNow) + "\"}", false},
        {R"({"at":-1})", false},
        {R"({"at":-0})", false},
        {R"({"at":18446744073709551615})", true},  // the largest stamp lies in the future
        {R"({"at":18446744073709551616})", false},
        {R"({"at":null})", false},
        {R"({"at":true})", false},
        {R"({"at":[1]})", false},
        {R"({"At":)" + std::to_string(kNow) + "}", false},
        {"[" + std::to_string(kNow) + "]", false},
        {std::to_string(kNow), false},
        {R"({"at":)" + std::to_string(kNow) + "} {}", false},
        {"\xEF\xBB\xBF{\"at\":" + std::to_string(kNow) + "}", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_active(activity_stamp(c.text), kNow), c.active) << c.text;
    }
}

TEST(ActivityRule, FileThatIsMissingOrNotUtf8CountsAsAbsent) {
    testing::ScopedTempDir folder;
    const auto path = folder.path() / "control-active.json";
    // A missing file, invalid UTF-8 anywhere in the file, or a folder at the name all read as 0,
    // which the table shows as inactive at kNow.
    EXPECT_EQ(read_activity_stamp(path), 0u);
    testing::write_file(path, "{\"at\":5,\"note\":\"\xff\"}");
    EXPECT_EQ(read_activity_stamp(path), 0u);
    testing::write_file(path, R"({"at":5})");
    EXPECT_EQ(read_activity_stamp(path), 5u);
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(read_activity_stamp(path), 0u);
}

TEST(WholePixel, TruncatesSaturatesAndZeroesNaN) {
    // Truncates toward zero, so -0.9 gives 0 and -12.7 gives -12. Out-of-range values clamp to the
    // int32 limits, and NaN gives 0.
    EXPECT_EQ(whole_pixel(1579.9), 1579);
    EXPECT_EQ(whole_pixel(-0.9), 0);
    EXPECT_EQ(whole_pixel(-12.7), -12);
    EXPECT_EQ(whole_pixel(1e12), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(whole_pixel(-1e12), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(whole_pixel(std::nan("")), 0);
}

TEST(IndicatorWindow, Settings) {
    const WindowSettings settings = indicator_window_settings();
    EXPECT_EQ(settings.label, "indicator");
    EXPECT_EQ(settings.url, "indicator.html");
    EXPECT_EQ(settings.title, "Quorvane AI");
    EXPECT_EQ(settings.size.width, 300);
    EXPECT_EQ(settings.size.height, 34);
    EXPECT_FALSE(settings.visible);
    EXPECT_FALSE(settings.resizable);
    EXPECT_FALSE(settings.decorations);
    EXPECT_FALSE(settings.shadow);
    EXPECT_TRUE(settings.always_on_top);
    EXPECT_TRUE(settings.skip_taskbar);
    EXPECT_TRUE(settings.transparent);
    EXPECT_FALSE(settings.focused);
    EXPECT_FALSE(settings.center);
    EXPECT_FALSE(settings.min_size);
    EXPECT_FALSE(settings.background_color);
}

class ControlLoopTest : public ::testing::Test {
  protected:
    // Every test starts with a main window, one 1920 x 1080 monitor at scale 1 at the origin, and
    // an existing data folder.
    ControlLoopTest() {
        WindowSettings main;
        main.label = "main";
        app.add_window(main);
        app.monitors = {Monitor{0, 0, 1920, 1080, 1.0}};
        std::filesystem::create_directories(data.data_dir());
    }

    void set_activity(std::uint64_t at) {
        testing::write_file(data.data_dir() / "control-active.json",
                            "{\"at\":" + std::to_string(at) + "}");
    }
    void focus_request(std::string_view content) {
        testing::write_file(data.data_dir() / "focus-request.json", content);
    }
    bool focus_request_present() const {
        return std::filesystem::exists(data.data_dir() / "focus-request.json");
    }
    // One pass; the operations it asked for.
    Entries pass(std::uint64_t now = kNow) {
        // Clearing the log first leaves only this pass's operations.
        app.log.clear();
        control_pass(app, state, now);
        return app.log.entries();
    }
    // The operations of a pass on windows other than the indicator.
    Entries main_operations() {
        Entries result;
        // Drops the indicator's operations, so focus-request checks are not affected by the
        // indicator being built in the first pass.
        for (auto& entry : pass()) {
            if (entry.starts_with("main: ")) result.push_back(entry);
        }
        return result;
    }

    testing::ScopedDataDir data;
    RecordingApp app;
    ControlState state;
};

TEST_F(ControlLoopTest, FocusRequestAsksForAttentionOnlyForTheQuotedWord) {
    // Attention follows only from the word attention in double quotes, as a key or a value and
    // whatever the value is. Text that is empty, unquoted, single-quoted or not UTF-8 still brings
    // a plain focus.
    const Entries attention{"main: unminimize", "main: show", "main: request_user_attention"};
    const Entries focus{"main: unminimize", "main: show", "main: set_focus"};
    struct Case {
        std::string content;
        const Entries& expected;
    } cases[] = {
        {R"({"attention":true})", attention},
        {R"({"attention":false})", attention},
        {R"({"reason":"attention"})", attention},
        {"", focus},
        {"{}", focus},
        {"attention", focus},
        {"{'attention':true}", focus},
        {"{\"attention\":true,\"x\":\"\xff\"}", focus},  // not UTF-8: the read fails
    };
    for (const auto& c : cases) {
        focus_request(c.content);
        // The request is deleted once it has been answered, and the second pass finds nothing to
        // do.
        EXPECT_EQ(main_operations(), c.expected) << c.content;
        EXPECT_FALSE(focus_request_present()) << c.content;
        EXPECT_EQ(main_operations(), Entries{}) << "consumed once: " << c.content;
    }
}

TEST_F(ControlLoopTest, UnreadableFocusRequestIsConsumedAndFocuses) {
    // A folder at that name cannot be read, yet it still counts as a request and brings focus
    // without attention. Being empty, it is removed.
    std::filesystem::create_directory(data.data_dir() / "focus-request.json");
    EXPECT_EQ(main_operations(), (Entries{"main: unminimize", "main: show", "main: set_focus"}));
    EXPECT_FALSE(focus_request_present());
}

// White space after the value up to `size` bytes in all.
std::string padded(std::string text, std::size_t size) {
    // resize pads with spaces, which are allowed after a JSON value, so the two cases differ only
    // in size.
    text.resize(size, ' ');
    return text;
}

TEST_F(ControlLoopTest, LargerFilesThanTheSmallFileLimitCountAsUnreadable) {
    const std::string stamp = R"({"at":)" + std::to_string(kNow) + "}";
    struct Case {
        std::size_t size;
        bool active;
        Entries request;
    } cases[] = {
        {SMALL_FILE_LIMIT,
         true,
         {"main: unminimize", "main: show", "main: request_user_attention"}},
        {SMALL_FILE_LIMIT + 1, false, {"main: unminimize", "main: show", "main: set_focus"}},
    };
    for (const auto& c : cases) {
        testing::write_file(data.data_dir() / "control-active.json", padded(stamp, c.size));
        // At exactly SMALL_FILE_LIMIT both files are read: the stamp is active and attention is
        // asked for. One byte over, the stamp reads as absent and the request falls back to focus.
        EXPECT_EQ(read_activity_stamp(data.data_dir() / "control-active.json") != 0, c.active)
            << c.size;
        // A focus request that cannot be read is still a request, without attention.
        focus_request(padded(R"({"attention":true})", c.size));
        EXPECT_EQ(main_operations(), c.request) << c.size;
        EXPECT_FALSE(focus_request_present()) << c.size;
    }
}

TEST_F(ControlLoopTest, ANulAndJunkAfterTheStampIsInactive) {
    // The NUL and junk after the closing brace make the text unacceptable, so the stamp counts as
    // absent and nothing is shown. A clean stamp then shows the indicator.
    testing::write_file(data.data_dir() / "control-active.json",
                        R"({"at":)" + std::to_string(kNow) + std::string("}\0junk", 6));
    pass();
    EXPECT_FALSE(state.shown);
    set_activity(kNow);
    pass();
    EXPECT_TRUE(state.shown);
}

TEST_F(ControlLoopTest, AnUndeletableFocusRequestIsAnsweredOnceUntilItHasGone) {
    const auto request = data.data_dir() / "focus-request.json";
    const Entries focus{"main: unminimize", "main: show", "main: set_focus"};
    for (int round = 0; round < 2; ++round) {
        // A non-empty folder cannot be removed, so the request stays. It is answered once and then
        // ignored for four passes while it remains.
        std::filesystem::create_directories(request / "inner");  // a non-empty folder
        EXPECT_EQ(main_operations(), focus) << round;
        for (int later = 0; later < 4; ++later) {
            EXPECT_EQ(main_operations(), Entries{}) << round << " " << later;
        }
        EXPECT_TRUE(focus_request_present());
        // Once the name is gone, the folder recreated in the second round is answered again, so
        // what was remembered about the old request does not outlive it.
        std::filesystem::remove_all(request);
        EXPECT_EQ(main_operations(), Entries{}) << round;
    }
    // A request that is gone by the next pass is answered as usual.
    focus_request("{}");
    EXPECT_EQ(main_operations(), focus);
}

std::optional<std::pair<time_t, long>> change_time(const std::filesystem::path& path) {
    struct stat info {};
    // lstat judges a link by itself rather than its target. Seconds and nanoseconds are both
    // compared, because in-place rewrites may land close together.
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return std::pair{info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

// Returns once a file written now would carry a later change time than `file` has.
void wait_for_the_file_clock_to_pass(const std::filesystem::path& file) {
    const auto probe = file.parent_path() / "clock.tmp";
    // Gives up after 1000 tries of about 1 ms each and returns anyway.
    for (int tries = 0; tries < 1000; ++tries) {
        testing::write_file(probe, "");
        if (change_time(probe) != change_time(file)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::filesystem::remove(probe);
}

// A request written over one that the shell could not delete (seen here through a read-only
// view of the folder) is a new request, answered as it says, then left alone like the first:
// whether the service renames a new file over the name or rewrites the file in place, even with
// its old modification time. Each row runs in a child process, whose mounts are its own; its
// exit code is the first step that went wrong.
TEST_F(ControlLoopTest, AFocusRequestWrittenOverAnUndeletableOneIsAnswered) {
    const Entries focus{"main: unminimize", "main: show", "main: set_focus"};
    const Entries attention{"main: unminimize", "main: show", "main: request_user_attention"};
    using Path = std::filesystem::path;
    const std::pair<const char*, std::function<void(const Path&)>> writes[] = {
        {"renamed over",
         [](const Path& request) {
             // Written under another name and then renamed, so a different file takes over the
             // request's name.
             const Path written = request.parent_path() / "focus-request.tmp";
             testing::write_file(written, R"({"attention":true})");
             std::filesystem::rename(written, request);
         }},
        {"rewritten in place",
         [](const Path& request) {
             // Within one tick of the file system's clock the change time would stay the same.
             wait_for_the_file_clock_to_pass(request);
             testing::write_file(request, R"({"attention":true})");
         }},
        {"rewritten in place, its time set back",
         [](const Path& request) {
             wait_for_the_file_clock_to_pass(request);
             const auto before = std::filesystem::last_write_time(request);
             testing::write_file(request, R"({"attention":true})");
             std::filesystem::last_write_time(request, before);  // as cp -p or touch -r do
         }},
    };
    // The rows write through this path, while the pass works on data_dir, where inside the child
    // the shell cannot delete the request.
    const auto view = data.appdata() / "writable-view";
    std::filesystem::create_directories(view);
    for (const auto& [name, write_over] : writes) {
        focus_request("{}");
        const int step = testing::exit_code_in_child([&] {
            // 77 means no read-only mount could be made; it becomes a skip below.
            if (!testing::mount_read_only(data.data_dir(), view)) return 77;
            // Steps 1 and 2: the first request is answered once and then left alone, because it
            // cannot be deleted.
            if (main_operations() != focus) return 1;
            if (!main_operations().empty()) return 2;
            write_over(view / "focus-request.json");
            // Step 3 expects the overwrite to count as a new request, with attention. Step 4
            // expects it to be answered only once, and step 5 expects the undeletable file to
            // still be there.
            if (main_operations() != attention) return 3;
            if (!main_operations().empty()) return 4;
            return focus_request_present() ? 0 : 5;
        });
        // GTEST_SKIP returns from the test, so the rows after it are not run.
        if (step == 77) GTEST_SKIP() << "no read-only mount can be made here";
        EXPECT_EQ(step, 0) << name;
    }
}

TEST_F(ControlLoopTest, FocusRequestWithoutMainWindowIsConsumed) {
    // Without a main window only the indicator is built, yet the request is still deleted.
    app.close_window("main");
    focus_request(R"({"attention":true})");
    EXPECT_EQ(pass(), (Entries{"indicator: build", "indicator: set_ignore_cursor_events true"}));
    EXPECT_FALSE(focus_request_present());
}

TEST_F(ControlLoopTest, IndicatorIsBuiltHiddenInTheFirstPassAndFollowsTheShownStateTable) {
    // The first pass builds the indicator and makes it ignore the cursor even with no activity,
    // and it stays hidden.
    EXPECT_EQ(pass(), (Entries{"indicator: build", "indicator: set_ignore_cursor_events true"}));
    const auto indicator = app.get_window("indicator");
    ASSERT_TRUE(indicator);
    const auto& settings = static_cast<platform::testing::RecordingWindow&>(*indicator).settings();
    EXPECT_EQ(settings.title, "Quorvane AI");
    EXPECT_FALSE(settings.visible);

    // Operations happen only when shown changes. A stale, zero or missing stamp hides the
    // indicator once; a fresh stamp sets the position and shows it once. Further fresh stamps,
    // even ones in the future, log nothing.
    struct Step {
        std::optional<std::uint64_t> at;  // absent: no file
        Entries expected;
        bool shown;
    } steps[] = {
        {std::nullopt, {}, false},
        {kNow - 30'000, {}, false},
        {kNow - 29'999, {"indicator: set_position 1580,970", "indicator: show"}, true},
        {kNow - 10, {}, true},
        {kNow + 5'000, {}, true},
        {0, {"indicator: hide"}, false},
        {0, {}, false},
        {kNow, {"indicator: set_position 1580,970", "indicator: show"}, true},
        {std::nullopt, {"indicator: hide"}, false},
    };
    for (const auto& step : steps) {
        std::filesystem::remove(data.data_dir() / "control-active.json");
        if (step.at) set_activity(*step.at);
        EXPECT_EQ(pass(), step.expected) << (step.at ? std::to_string(*step.at) : "no file");
        EXPECT_EQ(state.shown, step.shown);
    }
}

TEST_F(ControlLoopTest, IndicatorGoesToTheMonitorUnderTheCursor) {
    // In every row the position is 340 px left of the chosen monitor's right edge and 110 px above
    // its bottom. On the primary, 1920 - 340 = 1580 and 1080 - 110 = 970. On the second, 1920 +
    // 2560 - 340 = 4140 and -200 + 1440 - 110 = 1130. At 150 %, 2880 - 340 = 2540 and 1620 - 110 =
    // 1510.
    const Monitor primary{0, 0, 1920, 1080, 1.0};
    const Monitor second{1920, -200, 2560, 1440, 1.0};
    const Monitor scaled{0, 0, 2880, 1620, 1.5};  // 1920 x 1080 at 150 %
    struct Case {
        const char* name;
        std::vector<Monitor> monitors;
        std::optional<std::pair<double, double>> cursor;
        std::optional<std::string> position;
    } cases[] = {
        {"cursor on the primary", {primary, second}, std::pair{10.0, 10.0}, "1580,970"},
        {"cursor on the second", {primary, second}, std::pair{2000.5, -150.2}, "4140,1130"},
        {"cursor query fails", {primary, second}, std::nullopt, "1580,970"},
        {"cursor on no monitor", {primary, second}, std::pair{100.0, 1500.0}, "1580,970"},
        {"cursor left of every monitor", {second}, std::pair{-1.0, 0.0}, "4140,1130"},
        {"NaN is the origin", {second, primary}, std::pair{std::nan(""), 5.0}, "1580,970"},
        {"scale 150 %", {scaled}, std::pair{500.0, 500.0}, "2540,1510"},
        {"no monitor at all", {}, std::pair{10.0, 10.0}, std::nullopt},
    };
    // With no cursor, or a cursor on no monitor, the first listed monitor is used. A NaN
    // coordinate counts as 0, so (NaN, 5) falls on the primary even though the second is listed
    // first. With no monitor at all, the indicator is shown without any position.
    for (const auto& c : cases) {
        app.monitors = c.monitors;
        app.cursor = c.cursor;
        // Resetting the state makes each row a fresh start of activity, which is when the position
        // is set.
        state = {};
        set_activity(kNow);
        Entries expected;
        if (c.position) expected.push_back("indicator: set_position " + *c.position);
        expected.push_back("indicator: show");
        auto entries = pass();
        // Only a row that builds the indicator logs the two build operations; dropping them leaves
        // placement and show to compare.
        if (!entries.empty() && entries.front() == "indicator: build") {
            entries.erase(entries.begin(), entries.begin() + 2);
        }
        EXPECT_EQ(entries, expected) << c.name;
    }
}

TEST_F(ControlLoopTest, IndicatorStaysWhereItWasShownWhileActive) {
    const Monitor second{1920, 0, 1920, 1080, 1.0};
    app.monitors = {Monitor{0, 0, 1920, 1080, 1.0}, second};
    app.cursor = std::pair{2500.0, 500.0};
    set_activity(kNow);
    pass();
    app.cursor = std::pair{10.0, 10.0};
    // The stamp stays fresh at 150 ms steps while the cursor moves to the primary, and nothing is
    // logged: the position is set only when the indicator is shown.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pass(kNow + 150 * i), Entries{});
}

TEST_F(ControlLoopTest, FailedBuildIsRetriedInTheNextPassAndLeavesTheShownState) {
    set_activity(kNow);
    app.fail_builds = true;
    // A failed build logs only the attempt, and nothing is shown even though the stamp is fresh.
    EXPECT_EQ(pass(), Entries{"indicator: build"});
    EXPECT_FALSE(state.shown);
    app.fail_builds = false;
    // The next pass builds again and, since shown was left false, places and shows the indicator
    // at once.
    EXPECT_EQ(pass(), (Entries{"indicator: build", "indicator: set_ignore_cursor_events true",
                               "indicator: set_position 1580,970", "indicator: show"}));
    EXPECT_TRUE(state.shown);
}

TEST_F(ControlLoopTest, ClosedIndicatorIsRebuiltHiddenUntilTheNextStartOfActivity) {
    set_activity(kNow);
    pass();
    app.close_window("indicator");
    // A closed indicator is rebuilt hidden. shown is still true from before, so the fresh stamp
    // does not show it again until a stale one has hidden it.
    EXPECT_EQ(pass(), (Entries{"indicator: build", "indicator: set_ignore_cursor_events true"}));
    EXPECT_EQ(pass(), Entries{});
    set_activity(1);
    EXPECT_EQ(pass(), Entries{"indicator: hide"});
    set_activity(kNow);
    EXPECT_EQ(pass(), (Entries{"indicator: set_position 1580,970", "indicator: show"}));
}

TEST_F(ControlLoopTest, LoopSleepsItsPeriodBeforeEachPassAndReadsItsClock) {
    std::vector<std::chrono::milliseconds> sleeps;
    // Starts 28 s after the stamp, and each sleep adds 1 s, so the third pass, at 31 s, logs
    // nothing.
    std::uint64_t now = kNow + 28'000;
    set_activity(kNow);
    ControlLoopOptions options;
    options.passes = 3;
    options.sleep = [&](std::chrono::milliseconds period) {
        sleeps.push_back(period);
        now += 1'000;  // the stamp is 29 s old in the first pass, 30 s in the second
    };
    options.now_ms = [&] { return now; };
    auto handle = std::make_shared<RecordingApp>();
    handle->monitors = app.monitors;
    control_loop(handle, options);
    // Three passes mean three sleeps of 150 ms, one before each pass.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(150)));
    EXPECT_EQ(handle->log.entries(),
              (Entries{"indicator: build", "indicator: set_ignore_cursor_events true",
                       "indicator: set_position 1580,970", "indicator: show", "indicator: hide"}));
}

TEST(ControlLoopOrder, TheFirstPassComesAfterTheFirstSleep) {
    testing::ScopedDataDir data;
    auto handle = std::make_shared<RecordingApp>();
    ControlLoopOptions options;
    options.passes = 2;
    options.sleep = [&](std::chrono::milliseconds period) {
        handle->log.add("sleep " + std::to_string(period.count()));
    };
    options.now_ms = [] { return kNow; };
    control_loop(handle, options);
    // There is no activity file, so the first pass only builds the indicator, and its operations
    // fall between the two sleeps.
    EXPECT_EQ(handle->log.entries(),
              (Entries{"sleep 150", "indicator: build", "indicator: set_ignore_cursor_events true",
                       "sleep 150"}));
}

TEST(ControlLoopClock, MillisecondsSince1970) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto now = unix_now_millis();
    // unix_now_millis must agree with system_clock in milliseconds since 1970, within one second.
    EXPECT_GE(now, static_cast<std::uint64_t>(before));
    EXPECT_LT(now, static_cast<std::uint64_t>(before) + 1000);
}

}  // namespace
}  // namespace quorvane
