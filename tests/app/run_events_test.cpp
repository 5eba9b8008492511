#include "app/run_events.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/data_dir.h"
#include "platform/testing/recording_app.h"
#include "service/local_service.h"
#include "service/service_fixture.h"
#include "support/scoped.h"
#include "update/facility.h"
#include "update/pending_update.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

TEST(RunEvents, ExitRequestLineWritesTheCode) {
    const std::string tail = ") \u2013 t.ex. fönstret stängdes eller en uppdatering installeras";
    EXPECT_EQ(exit_request_message(std::nullopt), "avslut begärt (kod None" + tail);
    EXPECT_EQ(exit_request_message(0), "avslut begärt (kod Some(0)" + tail);
    EXPECT_EQ(exit_request_message(-3), "avslut begärt (kod Some(-3)" + tail);
}

// An application whose LocalService holds a real child: the test service, which ends by
// itself `delay_ms` after its stdin closes, or never in "ignore" mode.
class ExitStopTest : public ::testing::Test {
  protected:
    ExitStopTest() {
        app->managed_state().manage(std::make_shared<LocalService>());
        app->managed_state().manage(std::make_shared<UpdaterFacility>());
        app->managed_state().manage(std::make_shared<PendingUpdate>());
    }
    void TearDown() override { stop_service(service(), 0); }

    LocalService& service() { return app->state<LocalService>(); }

    int start(const std::string& mode, int delay_ms = 0) {
        ScopedEnv report("QUORVANE_TEST_REPORT", fixture.scratch("report.json").string());
        ScopedEnv ended("QUORVANE_TEST_ENDED", ended_marker().string());
        ScopedEnv mode_env("QUORVANE_TEST_MODE", mode);
        ScopedEnv delay("QUORVANE_TEST_DELAY_MS", std::to_string(delay_ms));
        auto child = spawn_service(fixture.resource_dir(), 40001, fixture.locator());
        EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
        if (!child.ok()) return -1;
        const int pid = child->process.pid();
        {
            std::lock_guard guard(service().lock);
            service().child = std::move(child).value();
        }
        // Up and watching its stdin before the exit comes.
        EXPECT_TRUE(testing::wait_for_file(fixture.scratch("report.json")));
        return pid;
    }

    std::filesystem::path ended_marker() const { return fixture.scratch("ended"); }

    // The time the exit event takes.
    std::chrono::steady_clock::duration exit(std::chrono::milliseconds stop_interval) {
        const auto begin = std::chrono::steady_clock::now();
        handle_run_event(app, platform::Exit{}, stop_interval);
        return std::chrono::steady_clock::now() - begin;
    }

    testing::ServiceFixture fixture;
    std::shared_ptr<platform::testing::RecordingApp> app =
        std::make_shared<platform::testing::RecordingApp>();
};

std::int64_t in_ms(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

TEST_F(ExitStopTest, LogsTheExitRequestThenTheExitAndStopsTheService) {
    create_data_dir();
    const int pid = start("stdin");

    on_run_event(app, platform::OtherRunEvent{});
    on_run_event(app, platform::ExitRequested{std::nullopt});
    EXPECT_TRUE(service().child.has_value()) << "an exit request stops nothing";
    on_run_event(app, platform::Exit{});

    const std::string log = fixture.app_log();
    const auto request = log.find(" " + exit_request_message(std::nullopt) + "\n");
    const auto exit = log.find(" appen avslutas\n");
    ASSERT_NE(request, std::string::npos) << log;
    ASSERT_NE(exit, std::string::npos) << log;
    EXPECT_LT(request, exit);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    EXPECT_FALSE(service().child.has_value());
    EXPECT_TRUE(testing::process_state(pid).empty()) << "ended and reaped";
}

// 20 checks of 250 ms here (100 ms in the application): the kill comes after the twentieth,
// and a 21st would show as a quarter of a second more.
TEST_F(ExitStopTest, ChildIgnoringStdinIsKilledAfterTwentyChecks) {
    const int pid = start("ignore");
    const auto took = exit(250ms);
    EXPECT_GE(took, 20 * 250ms) << in_ms(took) << " ms";
    EXPECT_LT(took, 21 * 250ms) << in_ms(took) << " ms";
    EXPECT_FALSE(service().child.has_value());
    EXPECT_TRUE(testing::wait_until_gone(pid)) << "killed and reaped";
}

// With the application's own interval: a child that ends 50 ms after its stdin closes is
// found ended at a check and is not killed.
TEST_F(ExitStopTest, ChildEndingIn50msIsNotKilled) {
    const int pid = start("stdin", 50);
    const auto took = exit(STOP_CHECK_INTERVAL);
    EXPECT_TRUE(std::filesystem::exists(ended_marker())) << "ended by itself";
    EXPECT_GE(took, 50ms) << in_ms(took) << " ms";
    EXPECT_LT(took, 20 * STOP_CHECK_INTERVAL) << in_ms(took) << " ms";
    EXPECT_FALSE(service().child.has_value());
    EXPECT_TRUE(testing::process_state(pid).empty()) << "reaped at a check";
}

TEST_F(ExitStopTest, NothingToStopReturnsAtOnce) {
    EXPECT_LT(exit(1h), 1s);  // a check would wait an hour
    EXPECT_FALSE(service().child.has_value());
}

}  // namespace
}  // namespace quorvane
