// Every file the shell opens in the data folder, with a named pipe or a symbolic link in its
// place: nothing blocks, and nothing is written where the link points.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/data_dir.h"
#include "control/control_loop.h"
#include "control/handoff.h"
#include "control/stop_hotkey.h"
#include "platform/testing/recording_app.h"
#include "service/local_service.h"
#include "service/service_fixture.h"
#include "update/settings.h"
#include "update/state.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServiceFixture;

// Runs `operation` in a child process; true when the child ended by itself within a safety
// bound. A blocked child is killed, so a hanging open cannot hang the test run.
bool finishes_in_child(const std::function<void()>& operation) {
    // A negative pid, meaning fork failed, counts as not finished.
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // _exit skips the child's copy of atexit handlers and test teardown. Only a normal exit
        // with status 0 counts as finished.
        operation();
        ::_exit(0);
    }
    // The parent polls every 5 ms for up to 10 s. It then kills the child and waits for it, so no
    // zombie is left behind.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

// A fresh app with only a main window and a new ControlState. The table uses this one pass for
// both the focus request and the activity file.
void control_pass_once() {
    platform::testing::RecordingApp app;
    platform::WindowSettings main;
    main.label = "main";
    app.add_window(main);
    ControlState state;
    control_pass(app, state, unix_now_millis());
}

// A service that writes a line to each output stream and ends.
void start_and_stop_service(const ServiceFixture& fixture) {
    // In "exit" mode the child writes its line and ends. Waiting up to 10 s lets it end by itself
    // before stop_service runs.
    testing::ScopedEnv line("QUORVANE_TEST_LOG_LINE", "written");
    testing::ScopedEnv mode("QUORVANE_TEST_MODE", "exit");
    LocalService service;
    auto child = spawn_service(fixture.resource_dir(), 40001, fixture.locator());
    // When the spawn fails, nothing is opened and the row checks only the entry left at the name.
    if (!child.ok()) return;
    (void)child->process.wait_for(10s);
    service.child = std::move(child).value();
    stop_service(service, 0);
}

struct FileCase {
    const char* name;
    std::function<void(const ServiceFixture&)> operation;
    // regular for files written whole, fifo where the operation appends or only reads and leaves
    // the pipe in place, not_found for the focus request, which is consumed.
    fs::file_type after;  // what the name holds once the operation has run
};

const std::vector<FileCase>& file_cases() {
    using T = fs::file_type;
    // Static, so both tests share one table. Each row names a data-folder file and a call that
    // opens it.
    static const std::vector<FileCase> cases = {
        {"app.log", [](const ServiceFixture&) { append_app_log("line"); }, T::fifo},
        {"service.log", start_and_stop_service, T::fifo},
        {"handoff.json",
         [](const ServiceFixture&) {
             handle_handoff_links({"quorvane-ai", "quorvane://handoff/pr_one"});
         },
         T::regular},
        {"control-stop.json",
         [](const ServiceFixture&) {
             on_stop_hotkey(platform::HotkeyState::pressed, [] { return std::uint64_t{7}; });
         },
         T::regular},
        {"focus-request.json", [](const ServiceFixture&) { control_pass_once(); }, T::not_found},
        {"control-active.json", [](const ServiceFixture&) { control_pass_once(); }, T::fifo},
        {"settings.json", [](const ServiceFixture&) { (void)read_update_settings(); }, T::fifo},
        {"install-id", [](const ServiceFixture&) { (void)get_or_create_install_id(); }, T::regular},
        {"update-state.json",
         [](const ServiceFixture&) { write_update_state(installing_record("0.1.33")); },
         T::regular},
    };
    return cases;
}

fs::file_type entry_type(const fs::path& path) {
    std::error_code ignored;
    // symlink_status does not follow links, so a link reports as symlink and a missing name as
    // not_found, with no exception.
    return fs::symlink_status(path, ignored).type();
}

TEST(DataFolderFiles, ANamedPipeBlocksNothing) {
    ServiceFixture fixture;
    fs::create_directories(fixture.data_dir());
    for (const auto& c : file_cases()) {
        const auto path = fixture.data_dir() / c.name;
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << c.name;
        // Running the operation in a child means an open that waits for a pipe reader cannot hang
        // this process.
        EXPECT_TRUE(finishes_in_child([&] { c.operation(fixture); })) << c.name << " blocked";
        EXPECT_EQ(entry_type(path), c.after) << c.name;
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

TEST(DataFolderFiles, ALinkIsNeverWrittenThrough) {
    ServiceFixture fixture;
    fs::create_directories(fixture.data_dir());
    const auto outside = fixture.scratch("outside");
    for (const auto& c : file_cases()) {
        // The target is rewritten each round and its time set an hour back. Any write through the
        // link would then change either the text or the modification time.
        testing::write_file(outside, R"({"updateChannel":"beta","at":1})");
        fs::last_write_time(outside, fs::file_time_type::clock::now() - 1h);
        const auto written = fs::last_write_time(outside);
        const auto path = fixture.data_dir() / c.name;
        fs::create_symlink(outside, path);
        c.operation(fixture);
        EXPECT_EQ(testing::read_file(outside), R"({"updateChannel":"beta","at":1})") << c.name;
        EXPECT_EQ(fs::last_write_time(outside), written) << c.name;
        // A whole-file writer replaces the link; the logs and the read-only files leave it.
        const auto after = entry_type(path);
        if (c.after == fs::file_type::regular) {
            EXPECT_EQ(after, fs::file_type::regular) << c.name;
        } else if (after != fs::file_type::not_found) {
            EXPECT_EQ(after, fs::file_type::symlink) << c.name;
        }
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

TEST(DataFolderFiles, ALinkedFileIsNotRead) {
    ServiceFixture fixture;
    fs::create_directories(fixture.data_dir());
    const auto outside = fixture.scratch("outside");
    testing::write_file(outside, R"({"updateChannel":"beta"})");
    fs::create_symlink(outside, fixture.data_dir() / "settings.json");
    // The channel falls back to stable rather than the beta that the link's target holds.
    EXPECT_EQ(read_update_settings().channel, "stable");

    testing::write_file(outside, "0123456789abcdef0123456789abcdef");
    fs::create_symlink(outside, fixture.data_dir() / "install-id");
    // The id in the linked file is not taken; some other id is returned.
    EXPECT_NE(get_or_create_install_id(), "0123456789abcdef0123456789abcdef");
}

}  // namespace
}  // namespace quorvane
