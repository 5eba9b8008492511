#include "update/loops.h"

#include <gtest/gtest.h>

#include "platform/testing/recording_app.h"
#include "service/local_service.h"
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

TEST_F(UpdateLoops, ACheckRequestThatCannotBeDeletedStartsACheckAtEveryPoll) {
    std::filesystem::create_directories(request("update-check.json") / "stuck");
    std::vector<std::chrono::milliseconds> starts;
    options.check = [&](const platform::AppHandle&) { starts.push_back(time.elapsed()); };
    options.keep_running = [&] { return starts.size() < 4; };

    update_check_loop(app, options);

    EXPECT_EQ(starts, (std::vector<std::chrono::milliseconds>{20s, 22s, 24s, 26s}));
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

TEST_F(UpdateLoops, AnApplyRequestThatCannotBeDeletedInstallsAtEveryPass) {
    std::filesystem::create_directories(request("update-apply.json") / "stuck");
    int installs = 0, passes = 0;
    options.install = [&](const platform::AppHandle&) {
        ++installs;
        return false;
    };
    options.keep_running = [&] { return passes++ < 4; };

    update_apply_loop(app, options);

    EXPECT_EQ(installs, 4);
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
