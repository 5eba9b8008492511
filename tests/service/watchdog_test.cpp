/*
 * Tests exit_status_text and single watchdog_cycle calls against a real spawned service child.
 * WatchdogTest spawns the child on port 40011 with start(), and cycle_after_end waits for it to
 * end before a cycle, so each cycle sees a finished child; ScopedEnv variables set before start()
 * decide how the child ends. The shared WatchdogState counts restart attempts across cycles, and
 * app_log_messages reads back the lines the cycles logged.
 */
#include "service/watchdog.h"

#include <gtest/gtest.h>

#include "service/service_fixture.h"
#include "support/scoped.h"

namespace quorvane {
namespace {

using testing::app_log_messages;
using testing::ScopedEnv;
using testing::ServiceFixture;
using Kind = platform::ExitStatus::Kind;

// Codes up to 2147483647 print in decimal and larger ones as lowercase hexadecimal with 0x, as
// 2147483648 gives 0x80000000; signals print their number and name.
TEST(ExitStatusText, Table) {
    struct Case {
        platform::ExitStatus status;
        std::string expected;
    } cases[] = {
        {{Kind::exited, 0}, "exit code: 0"},
        {{Kind::exited, 1}, "exit code: 1"},
        {{Kind::exited, 2147483647u}, "exit code: 2147483647"},
        {{Kind::exited, 2147483648u}, "exit code: 0x80000000"},
        {{Kind::exited, 3221225477u}, "exit code: 0xc0000005"},
        {{Kind::signaled, 9}, "signal: 9 (SIGKILL)"},
        {{Kind::signaled, 15}, "signal: 15 (SIGTERM)"},
    };
    for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.status), c.expected);
}

class WatchdogTest : public ::testing::Test {
  protected:
    void TearDown() override { stop_service(service, 0); }

    // ASSERT_TRUE in a helper only leaves the helper, so after a failed spawn service.child stays
    // empty while the test goes on.
    void start() {
        auto child = spawn_service(fixture.resource_dir(), 40011, fixture.locator());
        ASSERT_TRUE(child.ok()) << child.error();
        service.child = std::move(child).value();
    }

    // The held child has ended; then one watchdog cycle.
    void cycle_after_end() {
        // With no child held, as after the last allowed restart, the cycle runs without waiting.
        if (service.child) {
            ASSERT_TRUE(testing::wait_until_ended(service.child->process.pid()));
        }
        watchdog_cycle(service, {fixture.resource_dir(), 40011, fixture.locator()}, state);
    }

    ServiceFixture fixture;
    LocalService service;
    WatchdogState state;
};

TEST_F(WatchdogTest, RunningChildIsLeftAlone) {
    start();
    const int pid = service.child->process.pid();
    watchdog_cycle(service, {fixture.resource_dir(), 40011, fixture.locator()}, state);
    ASSERT_TRUE(service.child.has_value());
    EXPECT_EQ(service.child->process.pid(), pid);
    // A running child counts no attempt and writes no app log.
    EXPECT_EQ(state.attempts, 0u);
    EXPECT_FALSE(std::filesystem::exists(fixture.data_dir() / "app.log"));
}

TEST_F(WatchdogTest, EndedChildIsLoggedAndRestartedOnTheSamePort) {
    const auto report_path = fixture.scratch("report.json");
    {
        // The variables last for this block only; the restart inside cycle_after_end is spawned
        // while they still hold.
        ScopedEnv mode("QUORVANE_TEST_MODE", "exit");
        ScopedEnv code("QUORVANE_TEST_EXIT_CODE", "1");
        start();
        cycle_after_end();
    }
    EXPECT_EQ(app_log_messages(fixture.app_log()),
              (std::vector<std::string>{"tjänsten avslutades oväntat (exit code: 1)",
                                        "tjänsten startades om (försök 1)"}));
    ASSERT_TRUE(service.child.has_value());
    EXPECT_EQ(state.attempts, 1u);
}

TEST_F(WatchdogTest, RestartedChildGetsTheSamePort) {
    const auto report_path = fixture.scratch("report.json");
    ScopedEnv mode("QUORVANE_TEST_MODE", "exit");
    start();
    // Set only after the first start, so the report read below comes from the child spawned by the
    // restart.
    ScopedEnv report("QUORVANE_TEST_REPORT", report_path.string());
    cycle_after_end();
    ASSERT_TRUE(testing::wait_for_file(report_path));
    EXPECT_NE(testing::read_file(report_path).find("\"QUORVANE_PORT\":\"40011\""),
              std::string::npos);
}

TEST_F(WatchdogTest, SixEndsGiveFiveRestartsThenIdle) {
    ScopedEnv mode("QUORVANE_TEST_MODE", "exit");
    start();
    // Five ends are each followed by a restart; the sixth is logged but not restarted, and the
    // child slot is left empty.
    for (int end = 0; end < 6; ++end) cycle_after_end();

    std::vector<std::string> expected;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        expected.push_back("tjänsten avslutades oväntat (exit code: 0)");
        expected.push_back("tjänsten startades om (försök " + std::to_string(attempt) + ")");
    }
    expected.push_back("tjänsten avslutades oväntat (exit code: 0)");
    EXPECT_EQ(app_log_messages(fixture.app_log()), expected);
    EXPECT_FALSE(service.child.has_value());

    cycle_after_end();  // idle from now on
    EXPECT_EQ(app_log_messages(fixture.app_log()).size(), expected.size());
}

TEST_F(WatchdogTest, FailedRestartEndsSupervision) {
    ScopedEnv mode("QUORVANE_TEST_MODE", "exit");
    start();
    // Spawning fails from here on, so the restart after the next end fails with the error text
    // expected below.
    fixture.remove_node();
    cycle_after_end();
    EXPECT_EQ(
        app_log_messages(fixture.app_log()),
        (std::vector<std::string>{"tjänsten avslutades oväntat (exit code: 0)",
                                  "omstart misslyckades: No such file or directory (os error 2)"}));
    EXPECT_FALSE(service.child.has_value());
    // The failed restart still counts as an attempt.
    EXPECT_EQ(state.attempts, 1u);

    // With the node back, a later cycle still restarts nothing: the log keeps its two lines.
    fixture.install_node();
    cycle_after_end();
    EXPECT_EQ(app_log_messages(fixture.app_log()).size(), 2u);
}

TEST_F(WatchdogTest, SignalEndIsNamed) {
    ScopedEnv mode("QUORVANE_TEST_MODE", "signal");
    start();
    cycle_after_end();
    const auto messages = app_log_messages(fixture.app_log());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "tjänsten avslutades oväntat (signal: 9 (SIGKILL))");
}

TEST_F(WatchdogTest, StoppedServiceIsNeverRestarted) {
    start();
    stop_service(service, 0);
    // After a deliberate stop the cycle neither restarts the child nor logs anything.
    watchdog_cycle(service, {fixture.resource_dir(), 40011, fixture.locator()}, state);
    EXPECT_FALSE(service.child.has_value());
    EXPECT_FALSE(std::filesystem::exists(fixture.data_dir() / "app.log"));
}

}  // namespace
}  // namespace quorvane
