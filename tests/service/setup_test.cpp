/*
 * Tests read_build_id and setup, the start-up that registers the deep link, resolves the resource
 * folder, checks the data folder and then either reuses a running service of the same build on the
 * default port or spawns one. A spawned service is also recorded as OwnService. Setup logs a start
 * line to app.log, hands a watchdog body (only for a spawned or attempted service) and three loop
 * bodies to options.start_thread, and publishes the port. SetupTest replaces thread starting and
 * port publishing with recorders and captures the error stream, so each test inspects exactly what
 * setup did and runs loop bodies itself.
 */
#include "service/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <system_error>

#include "platform/testing/recording_app.h"
#include "service/loopback_server.h"
#include "service/port.h"
#include "service/service_fixture.h"
#include "service/watchdog.h"
#include "support/refusals.h"
#include "support/scoped.h"

namespace quorvane {
namespace {

using testing::app_log_messages;
using testing::ServiceFixture;

// Each test gets a fresh temporary folder as its resource folder.
class BuildIdTest : public ::testing::Test {
  protected:
    testing::ScopedTempDir resources;
};

// A build id comes only from a file that is a single JSON object, optionally surrounded by
// whitespace, with a string "build" member; other members are ignored. A byte-order mark, invalid
// UTF-8, trailing text or a non-string build all yield no id.
TEST_F(BuildIdTest, Table) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // absent: no file
        std::optional<std::string> expected;
    } cases[] = {
        {"missing", std::nullopt, std::nullopt},
        {"valid", R"({"build":"abc-123"})", "abc-123"},
        {"surrounding whitespace", " \t\r\n{\"build\":\"x\"}\n ", "x"},
        {"other members", R"({"name":"agent","build":"x","n":1})", "x"},
        {"not json", "build=abc", std::nullopt},
        {"trailing text", R"({"build":"x"} extra)", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{\"build\":\"x\"}", std::nullopt},
        {"not utf-8", "{\"build\":\"x\xff\"}", std::nullopt},
        {"numeric build", R"({"build":42})", std::nullopt},
        {"null build", R"({"build":null})", std::nullopt},
        {"array", R"(["build","x"])", std::nullopt},
        {"no build", R"({"version":"1"})", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // The server folder is cleared for every case, so no file from the previous case remains
        // and the "missing" case really has none.
        std::filesystem::remove_all(resources.path() / "server");
        if (c.content) {
            std::filesystem::create_directories(resources.path() / "server");
            testing::write_file(resources.path() / "server" / "build.json", *c.content);
        }
        EXPECT_EQ(read_build_id(resources.path()), c.expected) << c.name;
    }
}

class SetupTest : public ::testing::Test {
  protected:
    SetupTest() {
        // The LocalService is registered before setup, since setup and TearDown both find it in
        // the managed state.
        app->managed_state().manage(std::make_shared<LocalService>());
        app->resource_directory = fixture.resource_dir();
        // A free ephemeral default port makes setup take the path that spawns its own service.
        options.default_port = testing::free_ephemeral_port();
        options.error_stream = &errors;
        options.executable = fixture.locator();
        for (const char* name : {"update_check_loop", "update_apply_loop", "control_loop"}) {
            // Each loop checks it was given this app and records its name, so the run order shows
            // in ran_loops.
            options.loops.push_back([this, name](platform::AppHandle handle) {
                EXPECT_EQ(handle.get(), app.get());
                ran_loops.push_back(name);
            });
        }
        // Threads are recorded, not run: each body is run by the test when it wants to.
        options.start_thread = [this](std::function<void()> body) {
            thread_bodies.push_back(std::move(body));
        };
        options.publish_port = [this](std::uint16_t port) { published_ports.push_back(port); };
    }
    // Stops whatever child setup stored, with zero checks.
    void TearDown() override { stop_service(app->state<LocalService>(), 0); }

    LocalService& service() { return app->state<LocalService>(); }

    ServiceFixture fixture;
    std::shared_ptr<platform::testing::RecordingApp> app =
        std::make_shared<platform::testing::RecordingApp>();
    std::ostringstream errors;
    SetupOptions options;
    std::vector<std::function<void()>> thread_bodies;
    std::vector<std::string> ran_loops;
    std::vector<std::uint16_t> published_ports;
};

TEST_F(SetupTest, FreeDefaultPortStartsTheServiceAndFourThreads) {
    ASSERT_TRUE(setup(app, options).ok());
    EXPECT_EQ(app->deep_link_facility->registrations, 1);
    EXPECT_TRUE(service().child.has_value());
    // What starts this service again after a failed installation.
    ASSERT_TRUE(app->managed_state().has<OwnService>());
    EXPECT_EQ(app->state<OwnService>().port, options.default_port);
    EXPECT_EQ(app->state<OwnService>().resource_dir, fixture.resource_dir());
    // The timestamp prefix is stripped, and exactly one start line, naming the default port, must
    // be present.
    EXPECT_EQ(app_log_messages(fixture.app_log()),
              (std::vector<std::string>{"appen startade (version 0.1.32, port " +
                                        std::to_string(options.default_port) + ")"}));
    EXPECT_EQ(errors.str(), "");
    // Body 0 is the watchdog and is left unrun; only the three loop bodies are run.
    ASSERT_EQ(thread_bodies.size(), 4u);  // the watchdog, then the three loops in order
    for (std::size_t i = 1; i < thread_bodies.size(); ++i) thread_bodies[i]();
    EXPECT_EQ(ran_loops,
              (std::vector<std::string>{"update_check_loop", "update_apply_loop", "control_loop"}));
    EXPECT_EQ(published_ports, std::vector<std::uint16_t>{options.default_port});
}

// A spawn failure is logged ahead of the start line, and setup still succeeds.
TEST_F(SetupTest, MissingNodeIsLoggedAndStartUpGoesOn) {
    fixture.remove_node();
    ASSERT_TRUE(setup(app, options).ok());
    EXPECT_FALSE(service().child.has_value());
    EXPECT_EQ(
        app_log_messages(fixture.app_log()),
        (std::vector<std::string>{
            "kunde inte starta tjänsten: No such file or directory (os error 2)",
            "appen startade (version 0.1.32, port " + std::to_string(options.default_port) + ")"}));
    EXPECT_EQ(thread_bodies.size(), 4u);  // the watchdog is started all the same
}

TEST_F(SetupTest, FailedDeepLinkRegistrationIsIgnored) {
    // The registration is attempted once, and its error does not stop setup or the spawn.
    app->deep_link_facility->registration_error = "refused";
    ASSERT_TRUE(setup(app, options).ok());
    EXPECT_EQ(app->deep_link_facility->registrations, 1);
    EXPECT_TRUE(service().child.has_value());
}

// The deep link is registered first; nothing after the failed resolution runs, and not even the
// data folder is made.
TEST_F(SetupTest, UnresolvableResourceDirectoryStopsEverythingAfterTheDeepLink) {
    app->resource_directory.reset();
    const auto result = setup(app, options);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "unknown resource directory");
    EXPECT_EQ(app->deep_link_facility->registrations, 1);
    EXPECT_FALSE(service().child.has_value());
    EXPECT_TRUE(thread_bodies.empty());
    EXPECT_TRUE(published_ports.empty());
    EXPECT_FALSE(std::filesystem::exists(fixture.data_dir()));
}

TEST_F(SetupTest, RunningServiceOfTheSameBuildIsReused) {
    testing::write_file(fixture.resource_dir() / "server" / "build.json", R"({"build":"b-7"})");
    // The occupant answers every request with the same build id, so setup reuses it: no child, no
    // watchdog, no OwnService, and its port is the one published and logged.
    testing::LoopbackServer occupant(
        0, "HTTP/1.0 200 OK\r\n\r\n{\"app\":\"quorvane-agent\",\"build\":\"b-7\"}");
    options.default_port = occupant.port();
    std::filesystem::create_directories(fixture.data_dir());

    ASSERT_TRUE(setup(app, options).ok());
    EXPECT_FALSE(service().child.has_value());
    EXPECT_EQ(errors.str(), "");
    EXPECT_EQ(thread_bodies.size(), 3u);                   // no watchdog
    EXPECT_FALSE(app->managed_state().has<OwnService>());  // and nothing to start again
    EXPECT_EQ(published_ports, std::vector<std::uint16_t>{occupant.port()});
    EXPECT_EQ(app_log_messages(fixture.app_log()),
              (std::vector<std::string>{"appen startade (version 0.1.32, port " +
                                        std::to_string(occupant.port()) + ")"}));
}

// A data folder that others may write into and whose mode cannot be changed is not used; the
// start says so once, naming it. One that nobody else can write into says nothing.
TEST_F(SetupTest, ADataFolderOpenToOthersThatCannotBeClosedIsNamedOnce) {
    // 0777 lets others write and must be named; 0755 does not and must leave the error stream
    // empty.
    const std::pair<mode_t, bool> modes[] = {{0777, true}, {0755, false}};
    for (const auto& [mode, named] : modes) {
        std::filesystem::create_directories(fixture.data_dir());
        ASSERT_EQ(::chmod(fixture.data_dir().c_str(), mode), 0);
        // Cleared each round, so each round's expectation covers only its own setup.
        errors.str("");
        {
            // An immutable folder makes chmod fail with EPERM, which is the "os error 1" in the
            // expected line. The test is skipped where no such folder can be made.
            const testing::ScopedImmutable refusing(fixture.data_dir());
            if (!refusing.made()) GTEST_SKIP() << "no immutable folder can be made here";
            ASSERT_TRUE(setup(app, options).ok());
        }
        // The spawned service is stopped between rounds, so the next setup starts from no child.
        stop_service(service(), 0);
        const std::string line = "datamappen " + fixture.data_dir().string() +
                                 " används inte, så inget sparas: andra kan skriva i den och dess "
                                 "rättigheter kan inte ändras: Operation not permitted (os error "
                                 "1)\n";
        EXPECT_EQ(errors.str(), named ? line : "") << std::oct << mode;
    }
}

// On a first run the folder is made by the start itself; on a mount that fixes every mode it
// comes out open, and the start names it then, without an error: the change was accepted.
TEST_F(SetupTest, AFolderThatTheFirstRunMakesOpenIsNamedOnce) {
    const std::pair<mode_t, bool> modes[] = {{0777, true}, {0755, false}};
    const auto base = fixture.data_dir().parent_path();
    for (const auto& [mode, named] : modes) {
        // Each round needs the data folder absent, so that setup is the one to make it.
        ASSERT_FALSE(std::filesystem::exists(fixture.data_dir()));
        const std::string line = "datamappen " + fixture.data_dir().string() +
                                 " används inte, så inget sparas: andra kan skriva i den och dess "
                                 "rättigheter kan inte ändras\n";
        // Runs inside a child process where the fixed-mode mount is made. The return value reports
        // the failing step: 77 to skip, 1 if setup failed, 2 for no folder, 3 for the wrong
        // message.
        const int step = testing::exit_code_in_child([&] {
            if (!testing::mount_fixed_mode(base, mode)) return 77;
            errors.str("");
            const bool ok = setup(app, options).ok();
            stop_service(service(), 0);
            if (!ok) return 1;
            if (!std::filesystem::is_directory(fixture.data_dir())) return 2;
            return errors.str() == (named ? line : "") ? 0 : 3;
        });
        if (step == 77) GTEST_SKIP() << "no fixed-mode mount can be made here (bindfs, FUSE)";
        EXPECT_EQ(step, 0) << std::oct << mode;
        // Removed so the next round again starts without the folder.
        std::filesystem::remove_all(fixture.data_dir());
    }
}

TEST_F(SetupTest, ThreadThatCannotStartIsAFailure) {
    // A start_thread that throws std::system_error must turn into a failed result whose error
    // begins with the fixed prefix, not an escaping exception.
    options.start_thread = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    const auto result = setup(app, options);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("kunde inte starta en tråd: ")) << result.error();
}

}  // namespace
}  // namespace quorvane
