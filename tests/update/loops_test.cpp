#include "update/loops.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "platform/testing/recording_app.h"
#include "service/local_service.h"
#include "support/refusals.h"
#include "update/facility.h"
#include "update/pending_update.h"
#include "update/update_fixtures.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that moves only when the loop sleeps or a check takes its time.
struct FakeTime {
    Clock::time_point now{};
    std::vector<std::chrono::milliseconds> sleeps;

    void bind(UpdateLoopOptions& options) {
        options.monotonic_now = [this] { return now; };
        options.sleep = [this](std::chrono::milliseconds period) {
            sleeps.push_back(period);
            now += period;
        };
    }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    }
};

class UpdateLoops : public ::testing::Test {
  protected:
    testing::ScopedDataDir dir;
    std::shared_ptr<platform::testing::RecordingApp> app =
        std::make_shared<platform::testing::RecordingApp>();
    FakeTime time;
    UpdateLoopOptions options;

    void SetUp() override {
        std::filesystem::create_directories(dir.data_dir());
        time.bind(options);
    }

    std::filesystem::path request(const char* name) const { return dir.data_dir() / name; }
};

TEST_F(UpdateLoops, FirstCheckAfterTheStartDelayThenSixHoursAfterTheEndOfEach) {
    std::vector<std::chrono::milliseconds> starts, ends;
    options.check = [&](const platform::AppHandle&) {
        starts.push_back(time.elapsed());
        time.now += 45min;  // a long check
        ends.push_back(time.elapsed());
    };
    options.keep_running = [&] { return starts.size() < 3; };

    update_check_loop(app, options);

    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0], 20s);
    // 45 min and 6 h are whole numbers of polls: the poll that reaches the deadline exactly
    // starts the check, since the deadline is not a time to wait through.
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i], ends[i - 1] + 6h);
    // Between checks the loop only polls every 2 s.
    for (std::size_t i = 1; i < time.sleeps.size(); ++i) EXPECT_EQ(time.sleeps[i], 2s);
}

TEST_F(UpdateLoops, ARequestDuringACheckGivesOneMoreCheckRightAfterTheFirstPoll) {
    std::vector<std::chrono::milliseconds> starts, ends;
    options.check = [&](const platform::AppHandle&) {
        starts.push_back(time.elapsed());
        if (starts.size() == 1) {
            // Any number of requests during a check lead to one more check.
            testing::write_text(request("update-check.json"), "");
            time.now += 1min;
            testing::write_text(request("update-check.json"), "{}");
        }
        time.now += 1min;
        ends.push_back(time.elapsed());
    };
    options.keep_running = [&] { return starts.size() < 3; };

    update_check_loop(app, options);

    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[1], ends[0] + 2s);
    EXPECT_FALSE(std::filesystem::exists(request("update-check.json")));
    // No request after the second: the third waits for the deadline.
    EXPECT_GE(starts[2], ends[1] + 6h);
}

TEST_F(UpdateLoops, AnApplyRequestWithNothingPendingOnlyDeletesTheFile) {
    app->managed_state().manage(std::make_shared<UpdaterFacility>());
    app->managed_state().manage(std::make_shared<PendingUpdate>());
    app->managed_state().manage(std::make_shared<LocalService>());
    testing::write_text(request("update-apply.json"), "");
    int passes = 0;
    options.keep_running = [&] { return passes++ < 3; };

    update_apply_loop(app, options);

    EXPECT_EQ(time.sleeps, (std::vector<std::chrono::milliseconds>{3s, 3s, 3s}));
    EXPECT_FALSE(std::filesystem::exists(request("update-apply.json")));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.data_dir())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    EXPECT_TRUE(app->log.entries().empty());
}

// A request that is there from the start is seen only after the first 3 s.
TEST_F(UpdateLoops, TheApplyLoopSleepsBeforeItsFirstLook) {
    testing::write_text(request("update-apply.json"), "");
    std::vector<std::chrono::milliseconds> installs;
    options.install = [&](const platform::AppHandle&) {
        installs.push_back(time.elapsed());
        return false;
    };
    int passes = 0;
    options.keep_running = [&] { return passes++ < 2; };

    update_apply_loop(app, options);

    EXPECT_EQ(installs, std::vector<std::chrono::milliseconds>{3s});
}

// The two loops, each stopped after `passes` polls and counting what its request started: the
// check loop the checks after its first, the apply loop its installations.
enum class Loop { check, apply };

struct LoopRun {
    Loop loop;
    const char* request;
};
const LoopRun LOOPS[] = {{Loop::check, "update-check.json"}, {Loop::apply, "update-apply.json"}};

// `between` runs before each poll with the poll's number, from 1.
int requested_work(Loop loop, std::shared_ptr<platform::testing::RecordingApp> app, int passes,
                   const std::function<void(int)>& between = {}) {
    UpdateLoopOptions options;
    int slept = 0, work = 0;
    options.monotonic_now = [] { return Clock::time_point{}; };  // the deadline never comes
    options.sleep = [&](std::chrono::milliseconds) {
        // The check loop's first sleep is its start delay, not a poll.
        const int poll = loop == Loop::check ? slept : slept + 1;
        ++slept;
        if (between && poll >= 1) between(poll);
    };
    options.check = [&](const platform::AppHandle&) { ++work; };
    options.install = [&](const platform::AppHandle&) { return ++work, false; };
    if (loop == Loop::check) {
        options.keep_running = [&] { return slept <= passes; };
        update_check_loop(app, options);
        return work - 1;  // the check due after the start delay
    }
    options.keep_running = [&] { return slept < passes; };
    update_apply_loop(app, options);
    return work;
}

// A request whose deletion fails is acted on once over many polls, not at every poll, and a new
// request that takes its place (a new file renamed over the name, as the service writes them) is
// acted on once more. One whose deletion works again is deleted then, without being acted on
// again: left in the folder, it would be acted on again at the next start. Each row runs in a
// child process, so that a read-only mount of the folder (what refuses the deletion to root)
// stays its own; the child's exit code is the count, plus 100 when the request was deleted.
TEST_F(UpdateLoops, ARequestThatCannotBeDeletedIsActedOnOnceUntilANewOneTakesItsPlace) {
    using Path = std::filesystem::path;
    // Another program's writable view of the data folder, where a read-only mount hides it.
    const Path view = dir.appdata() / "writable-view";
    using std::filesystem::perms;
    const auto read_only = perms::owner_read | perms::owner_exec;
    const auto renamed_over = [](const Path& folder, const Path& request) {
        const Path written = folder / "request.tmp";
        testing::write_text(written, "{}");
        std::filesystem::rename(written, folder / request.filename());
    };
    struct Case {
        std::string name;
        // In the child: leaves the request where it cannot be deleted; false when this machine
        // cannot.
        std::function<bool(const Path& folder, const Path& request)> make;
        // Puts a new request in the kept one's place, the folder still refusing its deletion.
        std::function<void(const Path& folder, const Path& request)> replace;
        // Lets the kept request be deleted again, leaving it as it is; none where that cannot be
        // done without changing the request itself.
        std::function<void(const Path& folder)> release;
    };
    const std::vector<Case> cases{
        {"a non-empty folder",
         [](const Path&, const Path& request) {
             std::filesystem::create_directories(request / "inside");
             return true;
         },
         [](const Path& folder, const Path& request) {
             std::filesystem::create_directories(folder / "fresh" / "inside");
             std::filesystem::rename(request, folder / "old");
             std::filesystem::rename(folder / "fresh", request);
         },
         {}},
        {"a read-only data folder",
         [&](const Path& folder, const Path& request) {
             testing::write_text(request, "{}");
             if (::geteuid() != 0) {
                 std::filesystem::permissions(folder, read_only);
                 return true;
             }
             return testing::mount_read_only(folder, view);
         },
         [&](const Path& folder, const Path& request) {
             if (::geteuid() != 0) {
                 std::filesystem::permissions(folder, perms::owner_all);
                 renamed_over(folder, request);
                 std::filesystem::permissions(folder, read_only);
                 return;
             }
             renamed_over(view, request);
         },
         [&](const Path& folder) {
             if (::geteuid() != 0) {
                 std::filesystem::permissions(folder, perms::owner_all);
                 return;
             }
             ::umount2(folder.c_str(), MNT_DETACH);  // the read-only view made writable
         }},
    };
    enum class Then { left, replaced, released };
    struct After {
        Then then;
        const char* name;
        int code;  // the count, plus 100 when the request was deleted
    };
    const After afters[] = {{Then::left, "left", 1},
                            {Then::replaced, "replaced", 2},
                            {Then::released, "released", 101}};
    constexpr int kPolls = 8;
    for (const auto& c : cases) {
        for (const auto& run : LOOPS) {
            for (const auto& [then, then_name, expected] : afters) {
                if (then == Then::released && !c.release) continue;
                SCOPED_TRACE(c.name + ", " + run.request + ", " + then_name);
                std::filesystem::remove_all(dir.data_dir());
                std::filesystem::create_directory(dir.data_dir());
                std::filesystem::create_directories(view);
                std::filesystem::permissions(dir.data_dir(), perms::owner_all);
                const Path path = request(run.request);
                const int code = testing::exit_code_in_child([&] {
                    if (!c.make(dir.data_dir(), path)) return 77;
                    const int work = requested_work(run.loop, app, kPolls, [&](int poll) {
                        if (poll != 4) return;
                        if (then == Then::replaced) c.replace(dir.data_dir(), path);
                        if (then == Then::released) c.release(dir.data_dir());
                    });
                    const bool kept = std::filesystem::symlink_status(path).type() !=
                                      std::filesystem::file_type::not_found;
                    return kept ? work : 100 + work;
                });
                std::filesystem::permissions(dir.data_dir(), perms::owner_all);
                ASSERT_GE(code, 0);
                if (code == 77) GTEST_SKIP() << "no read-only mount can be made here";
                EXPECT_EQ(code, expected);
            }
        }
    }
}

// Kept by its failed deletion alone: once it has gone, the next request is acted on again.
TEST_F(UpdateLoops, AnUndeletableRequestThatGoesAndComesBackIsActedOnAgain) {
    for (const auto& run : LOOPS) {
        SCOPED_TRACE(run.request);
        const auto path = request(run.request);
        std::filesystem::create_directories(path / "inside");
        const int work = requested_work(run.loop, app, 9, [&](int poll) {
            if (poll == 4) std::filesystem::remove_all(path);
            if (poll == 6) std::filesystem::create_directories(path / "inside");
        });
        EXPECT_EQ(work, 2);
        std::filesystem::remove_all(path);
    }
}

TEST_F(UpdateLoops, NoApplyRequestNoInstall) {
    int installs = 0, passes = 0;
    options.install = [&](const platform::AppHandle&) { return ++installs, false; };
    options.keep_running = [&] { return passes++ < 5; };

    update_apply_loop(app, options);

    EXPECT_EQ(installs, 0);
}

}  // namespace
}  // namespace quorvane
