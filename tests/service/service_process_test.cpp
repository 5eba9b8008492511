/*
 * Tests how the service child is started and stopped, against a fixture script that writes a JSON
 * report of what it saw (working directory, arguments, environment, open descriptors) to the path
 * in QUORVANE_TEST_REPORT. QUORVANE_TEST_MODE and similar variables steer it to exit at once,
 * ignore its stdin or delay its end. Tests set these with ScopedEnv before starting, so the child
 * inherits them. SpawnTest stores each child in its LocalService under that service's lock, and
 * tear-down stops it. The timing tests measure stop_service, whose arguments are a number of
 * checks and the interval between them, followed by a kill.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "service/local_service.h"
#include "service/service_fixture.h"
#include "service/service_process.h"
#include "support/scoped.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedEnv;
using testing::ServiceFixture;

// Truncates to whole milliseconds for failure messages, e.g. 1.9 ms prints as "1 ms".
std::string milliseconds(std::chrono::steady_clock::duration took) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
           " ms";
}

// Every child a test starts goes through this, so tear-down stops it whatever happened.
class SpawnTest : public ::testing::Test {
  protected:
    // Zero checks, so tear-down never waits out an interval, whether or not start() stored a
    // child.
    void TearDown() override { stop_service(service, 0); }

    // Returns the pid, or -1 after recording a failure. The pid is read before the child is moved
    // into the service.
    int start(std::uint16_t port = 40001) {
        auto child = spawn_service(fixture.resource_dir(), port, fixture.locator());
        EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
        if (!child.ok()) return -1;
        const int pid = child->process.pid();
        // The child is written under service.lock, the same lock every other user of the
        // LocalService takes.
        std::lock_guard guard(service.lock);
        service.child = std::move(child).value();
        return pid;
    }

    // The child writes the report once it is up. Waiting up to 15 s for the file avoids parsing
    // before it exists.
    nlohmann::json report(const std::filesystem::path& path) {
        EXPECT_TRUE(testing::wait_for_file(path));
        return nlohmann::json::parse(read_file(path));
    }

    ServiceFixture fixture;
    LocalService service;
};

// The verbatim prefix is dropped only before a drive path. The UNC form is kept whole, lowercase
// "unc" counts as an ordinary path, and a bare prefix becomes empty. An invalid 0xFF byte in a
// prefixed path turns into U+FFFD (EF BF BD), while an unprefixed path keeps its bytes.
TEST(StripVerbatimPrefix, Table) {
    struct Case {
        std::string input, expected;
    } cases[] = {
        {R"(\\?\C:\Program Files\Quorvane.AI)", R"(C:\Program Files\Quorvane.AI)"},
        {R"(\\?\UNC\server\share\folder)", R"(\\?\UNC\server\share\folder)"},
        {R"(\\?\unc\server\share)", R"(unc\server\share)"},
        {R"(C:\plain\path)", R"(C:\plain\path)"},
        {"/opt/quorvane", "/opt/quorvane"},
        {R"(\\?\)", ""},
        {R"(\\?)", R"(\\?)"},
        {"\\\\?\\C:\\bad\xff", "C:\\bad\xEF\xBF\xBD"},
        {"/not-prefixed/\xff", "/not-prefixed/\xff"},
    };
    // native() is compared, so the exact bytes are checked rather than an equivalent path.
    for (const auto& c : cases) {
        EXPECT_EQ(strip_verbatim_prefix(c.input).native(), c.expected) << c.input;
    }
}

TEST_F(SpawnTest, ChildSeesItsProgramArgumentDirectoryAndEnvironment) {
    const auto report_path = fixture.scratch("report.json");
    ScopedEnv report_env("QUORVANE_TEST_REPORT", report_path.string());
    ScopedEnv inherited("QUORVANE_TEST_INHERITED", "from the shell");
    // The parent's QUORVANE_PORT of "1" must lose to the port given to spawn, as the 40123
    // expected below shows.
    ScopedEnv overridden("QUORVANE_PORT", "1");  // the shell's own value gives way
    start(40123);

    const auto seen = report(report_path);
    // The child runs in the executable's folder, the one holding the `node` link.
    EXPECT_EQ(seen["cwd"], fixture.bin_dir().string());
    ASSERT_EQ(seen["argv"].size(), 1u);
    EXPECT_EQ(seen["argv"][0], (fixture.resource_dir() / "server" / "server.mjs").string());
    const auto& environment = seen["environment"];
    EXPECT_EQ(environment["QUORVANE_DIST"], (fixture.resource_dir() / "ui").string());
    EXPECT_EQ(environment["QUORVANE_PARENT_STDIN"], "1");
    EXPECT_EQ(environment["QUORVANE_PORT"], "40123");
    EXPECT_EQ(environment["QUORVANE_TEST_INHERITED"], "from the shell");
}

TEST_F(SpawnTest, NoDescriptorOfTheShellReachesTheChild) {
    const auto report_path = fixture.scratch("report.json");
    ScopedEnv report_env("QUORVANE_TEST_REPORT", report_path.string());
    // Opened without close-on-exec, as a careless library would.
    const auto marker = fixture.scratch("leak-marker");
    testing::write_file(marker, "x");
    // Opened without O_CLOEXEC, so a plain exec would pass it on. It is closed right after start,
    // so only the spawn itself could have handed it over.
    const int leaked = ::open(marker.c_str(), O_RDONLY);
    ASSERT_GE(leaked, 0);
    start();
    ::close(leaked);

    const auto seen = report(report_path);
    const auto& descriptors = seen["descriptors"];
    const std::string log = (fixture.data_dir() / "service.log").string();
    // stdin is a pipe (the one stop_service closes), and stdout and stderr both point at the data
    // folder's service.log.
    EXPECT_TRUE(std::string(descriptors["0"]).starts_with("pipe:"));
    EXPECT_EQ(descriptors["1"], log);
    EXPECT_EQ(descriptors["2"], log);
    for (const auto& [number, target] : descriptors.items()) {
        EXPECT_NE(target, marker.string()) << "descriptor " << number << " leaked";
        // Descriptors above 2 must not point into the data folder, i.e. no second handle on the
        // log.
        if (std::stoi(number) > 2) {
            // Anything else is Node's own: its event loop, its signal pipes.
            EXPECT_FALSE(std::string(target).starts_with(fixture.data_dir().string())) << number;
        }
    }
}

// The shell ignores SIGPIPE for itself; a child must get the default back, or a service whose
// reader went away would never learn it.
TEST(StartProcess, TheChildGetsTheDefaultSigpipeBack) {
    struct sigaction ignore {
    }, previous{};
    // SIGPIPE is ignored only around start_process and then restored. An ignored disposition
    // survives exec, so start_process itself must reset it.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    testing::ScopedTempDir dir;
    const auto status_copy = dir.path() / "status";
    auto child =
        platform::start_process({"/bin/cat", {"/proc/self/status"}, dir.path(), {}, status_copy});
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(child) << child.error();
    auto ended = child.value().wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(ended && ended.value());
    const std::string status = testing::read_file(status_copy);
    const auto at = status.find("SigIgn:");
    ASSERT_NE(at, std::string::npos) << status;
    // SigIgn is a hexadecimal mask in which signal n is bit n-1; on Linux SIGPIPE is 13, so the
    // mask is 0x1000. stoull skips the tab after the seven-character label.
    const unsigned long long ignored = std::stoull(status.substr(at + 7), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << status.substr(at, 30);
}

// In exit mode the fixture prints the log line once to stdout ("out: ") and once to stderr ("err:
// "). The earlier content must survive, so the log is opened for appending.
TEST_F(SpawnTest, OutputAndErrorsAppendToTheServiceLog) {
    std::filesystem::create_directories(fixture.data_dir());
    testing::write_file(fixture.data_dir() / "service.log", "earlier run\n");
    ScopedEnv line("QUORVANE_TEST_LOG_LINE", "hej");
    ScopedEnv mode("QUORVANE_TEST_MODE", "exit");
    const int pid = start();
    // Reading only after the child has ended ensures both of its writes are in the file.
    ASSERT_TRUE(testing::wait_until_ended(pid));

    const std::string log = read_file(fixture.data_dir() / "service.log");
    EXPECT_TRUE(log.starts_with("earlier run\n")) << log;
    EXPECT_NE(log.find("out: hej\n"), std::string::npos) << log;
    EXPECT_NE(log.find("err: hej\n"), std::string::npos) << log;
}

// A folder where the log should be cannot be opened, yet the child still starts, with /dev/null as
// its output.
TEST_F(SpawnTest, UnopenableLogStillStartsTheService) {
    std::filesystem::create_directories(fixture.data_dir() / "service.log");  // a folder
    const auto report_path = fixture.scratch("report.json");
    ScopedEnv report_env("QUORVANE_TEST_REPORT", report_path.string());
    start();
    const auto seen = report(report_path);
    EXPECT_EQ(seen["descriptors"]["1"], "/dev/null");
    EXPECT_EQ(seen["descriptors"]["2"], "/dev/null");
}

// A log of exactly the limit stays in place. One byte more moves it to service.old.log, replacing
// the older file, and leaves an empty log.
TEST_F(SpawnTest, RotationOnlyAboveTwoMebibytes) {
    ScopedEnv mode("QUORVANE_TEST_MODE", "exit");
    const auto log = fixture.data_dir() / "service.log";
    const auto old_log = fixture.data_dir() / "service.old.log";
    std::filesystem::create_directories(fixture.data_dir());

    testing::write_file(log, std::string(SERVICE_LOG_ROTATION_LIMIT, 'a'));
    testing::write_file(old_log, "older");
    ASSERT_TRUE(testing::wait_until_ended(start()));
    // Clears service.child between the two runs, so the second start() stores a fresh child.
    stop_service(service, 0);
    EXPECT_EQ(std::filesystem::file_size(log), SERVICE_LOG_ROTATION_LIMIT);
    EXPECT_EQ(read_file(old_log), "older");

    testing::write_file(log, std::string(SERVICE_LOG_ROTATION_LIMIT + 1, 'b'));
    ASSERT_TRUE(testing::wait_until_ended(start()));
    EXPECT_EQ(std::filesystem::file_size(old_log), SERVICE_LOG_ROTATION_LIMIT + 1);
    // A first byte of 'b' shows the old log was replaced by the rotated one, not appended to.
    EXPECT_EQ(read_file(old_log).front(), 'b');
    EXPECT_EQ(std::filesystem::file_size(log), 0u);
}

// With the `node` link removed, the OS error text is returned unchanged, and the data folder
// already exists by then.
TEST_F(SpawnTest, MissingNodeIsTheSystemError) {
    fixture.remove_node();
    auto child = spawn_service(fixture.resource_dir(), 40001, fixture.locator());
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(std::filesystem::is_directory(fixture.data_dir()));
}

// The locator's error is returned as is, and no data folder is made, so the locator is consulted
// first.
TEST_F(SpawnTest, UnknownExecutablePathFailsBeforeAnythingElse) {
    auto child =
        spawn_service(fixture.resource_dir(), 40001, []() -> Result<std::filesystem::path> {
            return make_error("Permission denied (os error 13)");
        });
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), "Permission denied (os error 13)");
    EXPECT_FALSE(std::filesystem::exists(fixture.data_dir()));
}

// If the second child held a copy of the first one's stdin write end, closing it in the parent
// would never give the first child end-of-file.
TEST_F(SpawnTest, AnotherChildDoesNotKeepTheFirstOnesStdinOpen) {
    LocalService second;
    start();
    const int first_pid = service.child->process.pid();
    {
        auto other = spawn_service(fixture.resource_dir(), 40002, fixture.locator());
        ASSERT_TRUE(other.ok()) << other.error();
        std::lock_guard guard(second.lock);
        second.child = std::move(other).value();
    }
    // The first child ends on its own once its stdin closes, although the second still runs.
    stop_service(service, 100);
    // Up to 100 checks. The first pid vanishing while the second child still runs shows its stdin
    // really closed.
    EXPECT_TRUE(testing::wait_until_gone(first_pid));
    stop_service(second, 0);
}

TEST_F(SpawnTest, StopWithNothingToStopReturnsAtOnce) {
    // With no child there is nothing to check, so the hour-long interval is never slept.
    stop_service(service, 20, std::chrono::hours(1));  // a sleep would time the test out
    EXPECT_FALSE(service.child.has_value());
}

TEST_F(SpawnTest, AlreadyEndedChildCostsNoSleep) {
    ScopedEnv mode("QUORVANE_TEST_MODE", "exit");
    const int pid = start();
    ASSERT_TRUE(testing::wait_until_ended(pid));
    // A child that has already exited is reaped at the first check, before any sleep. An empty
    // process_state means its /proc entry is gone.
    stop_service(service, 20, std::chrono::hours(1));
    EXPECT_FALSE(service.child.has_value());
    EXPECT_TRUE(testing::process_state(pid).empty()) << "reaped";
}

TEST_F(SpawnTest, ChildEndingSoonAfterStdinClosesIsNotKilled) {
    const auto report_path = fixture.scratch("report.json");
    const auto ended_path = fixture.scratch("ended");
    ScopedEnv report_env("QUORVANE_TEST_REPORT", report_path.string());
    ScopedEnv ended_env("QUORVANE_TEST_ENDED", ended_path.string());
    // The fixture ends 450 ms after its stdin closes and then writes the `ended` file.
    ScopedEnv delay("QUORVANE_TEST_DELAY_MS", "450");
    const int pid = start();
    // The report appears only once the child watches its stdin, so the close below cannot come too
    // early.
    ASSERT_TRUE(testing::wait_for_file(report_path));  // up and watching its stdin

    // Checks a second apart: the stop returns when the child ends, not at the next check.
    const auto begin = std::chrono::steady_clock::now();
    // Three checks 1 s apart. A time between 450 and 900 ms shows the stop noticed the exit before
    // the first full second.
    stop_service(service, 3, 1s);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_FALSE(service.child.has_value());
    EXPECT_TRUE(testing::process_state(pid).empty()) << "reaped at a check";
    EXPECT_TRUE(std::filesystem::exists(ended_path)) << "ended by itself, not killed";
    EXPECT_GE(took, 450ms) << milliseconds(took);
    EXPECT_LT(took, 900ms) << milliseconds(took);
}

TEST_F(SpawnTest, ChildIgnoringStdinIsKilledAfterTheChecks) {
    const auto report_path = fixture.scratch("report.json");
    ScopedEnv report_env("QUORVANE_TEST_REPORT", report_path.string());
    // In this mode the child keeps running after end-of-file, so only the kill ends it.
    ScopedEnv mode("QUORVANE_TEST_MODE", "ignore");
    const int pid = start();
    ASSERT_TRUE(testing::wait_for_file(report_path));

    const auto begin = std::chrono::steady_clock::now();
    // 2 × 250 ms = 500 ms before the kill, so anything below 700 ms rules out a third check.
    stop_service(service, 2, 250ms);
    const auto took = std::chrono::steady_clock::now() - begin;
    // Two checks of 250 ms, then the kill: a third check would end at 750 ms.
    EXPECT_GE(took, 500ms) << milliseconds(took);
    EXPECT_LT(took, 700ms) << milliseconds(took);
    EXPECT_FALSE(service.child.has_value());
    EXPECT_TRUE(testing::wait_until_gone(pid)) << "killed and reaped, no zombie left";
}

}  // namespace
}  // namespace quorvane
