/*
 * Tests the installation of a signed pending update, from its taking to the start of an installer.
 * The fixture builds a RecordingApp whose managed state holds an UpdaterFacility, a PendingUpdate
 * and a LocalService. It signs bytes with a minisign key pair and leaves them pending. Tests then
 * call install_pending_update directly, through update_apply_loop or through run events. The
 * recording launcher writes into the app's log, so tests compare one ordered record of window
 * operations and installer starts, plus the JSON records in the data directory. make_app must run
 * before make_pending, and the raw facility pointer always refers to the current app's updater.
 */
#include "update/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "app/run_events.h"
#include "platform/process.h"
#include "platform/testing/recording_app.h"
#include "platform/testing/recording_installer.h"
#include "service/local_service.h"
#include "service/service_fixture.h"
#include "service/watchdog.h"
#include "update/facility.h"
#include "update/loops.h"
#include "update/pending_update.h"
#include "update/update_fixtures.h"
#include "update/zip_fixture.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

using nlohmann::json;
using platform::InstallerCommand;
using testing::ZipEntry;

// Start arguments a hand-off relaunch may carry: blanks, quotes and backslashes.
const std::vector<std::string> START_ARGUMENTS{
    "quorvane://handoff/pr_42", "with blank", R"(say "hi")", R"(C:\dir\)", "", "--flag=a\\\"b"};

// Copies each character of the view into a byte vector; the first bytes of such payloads decide
// the installer kind.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// The eight-byte prefix installer_kind reports as msi; the kind table shows that its first seven
// bytes alone give no kind.
const std::vector<std::uint8_t> MSI_MAGIC{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Each test gets fresh directories and a fresh key pair. app and launcher are replaced by
// make_app, which SetUp calls, so the initializers below are overwritten before any test body
// runs.
class Install : public ::testing::Test {
  protected:
    // A resource folder with the test service and `node` beside a stand-in executable; first, so
    // that `dir` is the data directory.
    testing::ServiceFixture service_files;
    // The data directory, where tests read update-state.json, update-installed.json,
    // update-apply.json and app.log.
    testing::ScopedDataDir dir;
    // The facility's temp_dir, in which the installer's private folder is made; after a failure
    // temp_entries expects it empty.
    testing::ScopedTempDir temp;
    // Holds the key files, the signed payload, zips built for failure cases and the test service's
    // reports, apart from temp so none of them count as leftovers there.
    testing::ScopedTempDir keys_dir;
    // Its public key goes both into the facility's config and into each pending update's config;
    // it also signs every payload.
    testing::MinisignKeys keys{keys_dir.path(), "release"};
    std::shared_ptr<platform::testing::RecordingApp> app =
        std::make_shared<platform::testing::RecordingApp>();
    // Records into the app's own log, so installer starts and window operations appear in one
    // ordered list.
    std::shared_ptr<platform::testing::RecordingInstallerLauncher> launcher =
        std::make_shared<platform::testing::RecordingInstallerLauncher>(&app->log);
    // Points into the UpdaterFacility owned by the current app's managed state; make_app repoints
    // it, so tests set its hooks only after their last make_app.
    UpdaterFacility* facility = nullptr;
    // Counts end_process calls: a started installer gives 1, and every failure case checks that it
    // stays 0.
    int ended = 0;

    void SetUp() override {
        // Created up front because the first test checks that the data directory exists and is
        // still empty.
        std::filesystem::create_directories(dir.data_dir());
        make_app();
    }

    // The main window shown and the indicator hidden, as an installation finds them.
    std::pair<std::shared_ptr<platform::testing::RecordingWindow>,
              std::shared_ptr<platform::testing::RecordingWindow>>
    add_shown_main_and_hidden_indicator() {
        platform::WindowSettings main, indicator;
        main.label = "main";
        indicator.label = "indicator";
        // main keeps the default visibility, which the test at the top of the file expects to be
        // shown; only the indicator is hidden.
        indicator.visible = false;
        // The recording windows are returned so tests can read their visibility after the shell is
        // or is not given back.
        return {app->add_window(main), app->add_window(indicator)};
    }

    // A new application with its facility and its managed states, all empty.
    void make_app() {
        app = std::make_shared<platform::testing::RecordingApp>();
        launcher = std::make_shared<platform::testing::RecordingInstallerLauncher>(&app->log);
        auto updater = std::make_shared<UpdaterFacility>();
        // Version 0.1.32 is older than the 0.1.33 that make_pending uses by default, and it
        // appears as "from" in update-installed.json.
        updater->current_version = *parse_semver("0.1.32");
        updater->config.pubkey = keys.pubkey_b64();
        // These are the arguments every installer command is expected to carry, whether verbatim
        // for nsis or quoted for msi.
        updater->start_arguments = START_ARGUMENTS;
        updater->launcher = launcher;
        updater->temp_dir = temp.path();
        // With no system root, the msi command uses the bare msiexec.exe; the msi test replaces
        // this hook to cover both cases.
        updater->system_root = [] { return std::optional<std::string>(); };
        // Counts the end instead of ending the test process; the fork test swaps in a real end.
        updater->end_process = [this] { ++ended; };
        facility = updater.get();
        // All three states are replaced together, so no pending update or service from an earlier
        // case carries over.
        app->managed_state().manage(updater);
        app->managed_state().manage(std::make_shared<PendingUpdate>());
        app->managed_state().manage(std::make_shared<LocalService>());
    }

    // Signs `bytes` and leaves them pending as version `version`.
    void make_pending(const std::vector<std::uint8_t>& bytes,
                      const std::string& version = "0.1.33") {
        // The payload file lives in keys_dir, so signing never leaves a file in temp.
        const auto payload = keys_dir.path() / "payload";
        testing::write_text(payload, std::string(bytes.begin(), bytes.end()));
        UpdateDescription update;
        update.version = version;
        // The trusted comment carries the version, so the same bytes signed for another version
        // give another signature.
        update.signature = keys.sign(payload, "timestamp:1\tversion:" + version);
        update.config.pubkey = keys.pubkey_b64();
        auto& pending = app->state<PendingUpdate>();
        std::lock_guard guard(pending.lock);
        // The stored pair is the description and the raw bytes; the signature test later edits the
        // bytes through .second.
        pending.update.emplace(std::move(update), bytes);
    }

    void run_service() {
        // A real child process that the installation must take out of LocalService and stop.
        auto child = platform::start_process({"/bin/cat", {}, temp.path(), {}, std::nullopt});
        // An ASSERT in a void helper only returns from the helper; the calling test continues.
        ASSERT_TRUE(child) << child.error();
        auto& service = app->state<LocalService>();
        std::lock_guard guard(service.lock);
        service.child = ServiceChild{std::move(child.value())};
    }

    // Returned as raw text, so tests can compare the exact JSON, with its keys in sorted order.
    std::string state() const { return testing::read_text(dir.data_dir() / "update-state.json"); }

    // Lists only the top level of temp; an empty result means the private folder was removed and
    // nothing was written beside it.
    std::vector<std::filesystem::path> temp_entries() const {
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
            out.push_back(entry.path());
        }
        return out;
    }

    // Takes the same lock as the installation, so the check does not race with a thread taking the
    // update.
    bool pending_empty() {
        auto& pending = app->state<PendingUpdate>();
        std::lock_guard guard(pending.lock);
        return !pending.update.has_value();
    }
    bool service_empty() {
        auto& service = app->state<LocalService>();
        std::lock_guard guard(service.lock);
        return !service.child.has_value();
    }
};

// The switches come first, then the start arguments unchanged and unquoted, because the command
// keeps its arguments as a vector.
std::vector<std::string> nsis_arguments() {
    std::vector<std::string> out{"/P", "/UPDATE", "/R", "/ARGS"};
    out.insert(out.end(), START_ARGUMENTS.begin(), START_ARGUMENTS.end());
    return out;
}

TEST_F(Install, NothingPendingReturnsFalseAndTouchesNothing) {
    run_service();

    // With nothing pending the call returns false before any record, window operation or service
    // stop.
    EXPECT_FALSE(install_pending_update(app));

    EXPECT_TRUE(std::filesystem::is_empty(dir.data_dir()));
    EXPECT_TRUE(launcher->commands().empty());
    EXPECT_TRUE(app->log.entries().empty());
    EXPECT_FALSE(service_empty());
    // Stops the cat child this test left running so it does not outlive the test.
    stop_service(app->state<LocalService>(), 0);
}

TEST_F(Install, AnNsisInstallerStartsWithTheRelaunchArgumentsUnchanged) {
    run_service();
    const auto bytes = bytes_of("MZ\x90\0 an installer");
    make_pending(bytes);

    EXPECT_TRUE(install_pending_update(app));

    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(service_empty());
    EXPECT_TRUE(pending_empty());
    // The "at" field is read back from the file itself, so the next check can fix the whole text:
    // key order, number form, from and to.
    const json installed =
        json::parse(testing::read_text(dir.data_dir() / "update-installed.json"));
    EXPECT_EQ(testing::read_text(dir.data_dir() / "update-installed.json"),
              R"({"at":)" + std::to_string(installed.at("at").get<std::uint64_t>()) +
                  R"(,"from":"0.1.32","to":"0.1.33"})");
    // On success the state record says installing, with no error field.
    EXPECT_EQ(state(), R"({"status":"installing","version":"0.1.33"})");

    const auto commands = launcher->commands();
    ASSERT_EQ(commands.size(), 1u);
    // The installer sits in its own folder directly under temp.
    const auto folder = commands[0].program.parent_path();
    EXPECT_EQ(folder.parent_path(), temp.path());
    const std::string name = folder.filename().string();
    // Folder name is the version-bearing prefix plus six characters, as create_private_folder
    // makes it.
    ASSERT_EQ(name.size(), std::string("Quorvane.AI-0.1.33-updater-").size() + 6) << name;
    EXPECT_EQ(name.rfind("Quorvane.AI-0.1.33-updater-", 0), 0u);
    // The file name is derived from the version, with .exe for the nsis kind.
    EXPECT_EQ(commands[0].program.filename(), "Quorvane.AI-0.1.33-installer.exe");
    EXPECT_EQ(commands[0].arguments, nsis_arguments());
    // Both the folder and the installer file get mode 0700 (owner_all) and no group or other bits.
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(commands[0].program).permissions(),
              std::filesystem::perms::owner_all);
    EXPECT_EQ(testing::read_text(commands[0].program), std::string(bytes.begin(), bytes.end()));
    // The windows are hidden just before the start.
    EXPECT_EQ(app->log.entries(),
              (std::vector<std::string>{"app: hide_all_windows",
                                        "installer: start " + commands[0].program.string()}));
}

TEST_F(Install, AnMsiPackageStartsTheWindowsInstallerProgram) {
    // The msi prefix plus one more byte, so the payload is longer than the magic alone.
    auto bytes = MSI_MAGIC;
    bytes.push_back('x');
    // The expected property: the quoted and doubled arguments, wrapped in one more pair of quotes.
    const std::string launch = "LAUNCHAPPARGS=\"" + launch_app_args(START_ARGUMENTS) + "\"";
    // One pass without a system root and one with C:\Windows, both on the same app.
    for (const auto& root :
         {std::optional<std::string>(), std::optional<std::string>("C:\\Windows")}) {
        SCOPED_TRACE(root.value_or("unset"));
        facility->system_root = [root] { return root; };
        // Pended again on each pass, since a successful installation empties the pending slot.
        make_pending(bytes);

        EXPECT_TRUE(install_pending_update(app));

        // back(), because the launcher keeps the commands of both passes.
        const auto command = launcher->commands().back();
        // With a root, for example C:\Windows, the program is C:\Windows\System32\msiexec.exe;
        // without one it is the bare name.
        EXPECT_EQ(command.program,
                  root ? std::filesystem::path("C:\\Windows") / "System32" / "msiexec.exe"
                       : std::filesystem::path("msiexec.exe"));
        // /i, the package path, then the four fixed arguments; six in all.
        ASSERT_EQ(command.arguments.size(), 6u);
        EXPECT_EQ(command.arguments[0], "/i");
        EXPECT_EQ(std::filesystem::path(command.arguments[1]).filename(),
                  "Quorvane.AI-0.1.33-installer.msi");
        EXPECT_EQ(testing::read_text(command.arguments[1]),
                  std::string(bytes.begin(), bytes.end()));
        EXPECT_EQ(
            std::vector<std::string>(command.arguments.begin() + 2, command.arguments.end()),
            (std::vector<std::string>{"/passive", "/promptrestart", "AUTOLAUNCHAPP=True", launch}));
    }
}

TEST(LaunchAppArgs, QuotedForTheCommandLineThenDoubledForTheProperty) {
    struct Case {
        std::vector<std::string> arguments;
        std::string value;
    };
    const std::vector<Case> cases{
        {{}, ""},
        {{"plain", "quorvane://handoff/pr_1"}, "plain quorvane://handoff/pr_1"},
        {{"with blank"}, R"(""with blank"")"},
        {{""}, R"("""")"},
        {{R"(say "hi")"}, R"(""say \""hi\"""")"},
        {{R"(C:\dir\)", R"(C:\a b\)"}, R"(C:\dir\ ""C:\a b\\"")"},
        // A would-be switch stays inside the one property value.
        {{R"(x" /qn "y)"}, R"(""x\"" /qn \""y"")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(launch_app_args(c.arguments), c.value) << ::testing::PrintToString(c.arguments);
    }
}

// A 'P','K' prefix with one of three following byte pairs is zip, as is the 'P','K','0','0' prefix
// followed by such a signature. 'M','Z' is nsis and MSI_MAGIC is msi. Shorter prefixes, empty
// input and other bytes give no kind.
TEST(InstallerKindTest, ByTheFirstBytes) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::optional<InstallerKind> kind;
    };
    const std::vector<Case> cases{
        {{'P', 'K', 3, 4}, InstallerKind::zip},
        {{'P', 'K', 5, 6}, InstallerKind::zip},
        {{'P', 'K', 7, 8, 0}, InstallerKind::zip},
        {{'P', 'K', '0', '0', 'P', 'K', 3, 4}, InstallerKind::zip},
        {{'P', 'K', 3}, std::nullopt},
        {{'P', 'K', 1, 2}, std::nullopt},
        {{'M', 'Z'}, InstallerKind::nsis},
        {{'M'}, std::nullopt},
        {MSI_MAGIC, InstallerKind::msi},
        {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}, std::nullopt},
        {{}, std::nullopt},
        {{'#', '!'}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(installer_kind(c.bytes), c.kind) << ::testing::PrintToString(c.bytes);
    }
}

TEST_F(Install, AZipStartsItsFirstTopLevelExeOrMsiInArchiveOrder) {
    make_pending(testing::make_zip({{"docs/", "", false, true},
                                    {"docs/nested.exe", "MZ nested"},
                                    {"readme.txt", "hej"},
                                    {"Setup.EXE", "wrong case"},
                                    {"setup.msi", "the package"},
                                    {"installer.exe", "MZ later"}},
                                   temp.path()));

    EXPECT_TRUE(install_pending_update(app));

    const auto command = launcher->commands().at(0);
    // A chosen .msi is run through msiexec, just like a bare msi payload.
    EXPECT_EQ(command.program.filename(), "msiexec.exe");
    const std::filesystem::path package = command.arguments.at(1);
    EXPECT_EQ(package.filename(), "setup.msi");
    const auto folder = package.parent_path();
    // The whole archive is extracted beside the chosen package, including subfolders and entries
    // that were not chosen.
    EXPECT_EQ(testing::read_text(folder / "docs" / "nested.exe"), "MZ nested");
    EXPECT_EQ(testing::read_text(folder / "installer.exe"), "MZ later");
    EXPECT_EQ(std::filesystem::status(package).permissions(), std::filesystem::perms::owner_all);
}

TEST_F(Install, AZipWithAnExeStartsItAsAnNsisInstaller) {
    // The kind comes from the entry's extension: these bytes alone would be refused at the top
    // level, yet the .exe is started with the nsis arguments.
    make_pending(testing::make_zip({{"installer.exe", "#!/bin/sh\n"}}, temp.path()));

    EXPECT_TRUE(install_pending_update(app));

    const auto command = launcher->commands().at(0);
    EXPECT_EQ(command.program.filename(), "installer.exe");
    EXPECT_EQ(command.arguments, nsis_arguments());
}

// One payload that must fail the installation; the bytes builder gets a scratch folder in which
// make_zip can work.
struct FailureCase {
    std::string name;
    std::function<std::vector<std::uint8_t>(const std::filesystem::path& scratch)> bytes;
    std::string error;  // exact, or a prefix when `prefix`
    // When set, the check only requires three fields, status error and a non-empty error text.
    bool prefix = false;
    // Only a refused start hides the windows first; every earlier failure leaves the log empty.
    bool windows_hidden = false;
};

TEST_F(Install, EveryFailureIsRecordedAndLeavesTheServiceStopped) {
    const std::string inconsistent = "Zip archive inconsistent: entry `";
    const std::vector<FailureCase> cases{
        {"unknown kind", [](auto&) { return bytes_of("#!/bin/sh\necho hi\n"); },
         "invalid updater binary format"},
        {"empty", [](auto&) { return std::vector<std::uint8_t>{}; },
         "invalid updater binary format"},
        {"zip without installer",
         [](auto& s) {
             // The only exe is nested under bin/, so no top-level installer is found.
             return testing::make_zip({{"readme.txt", "x"}, {"bin/app.exe", "MZ"}}, s);
         },
         "binary for the current target not found in the archive"},
        {"damaged zip", [](auto&) { return bytes_of("PK\x03\x04 not really a zip archive"); }, "",
         true},
        {"parent component",
         [](auto& s) {
             return testing::make_zip({{"../evil.exe", "MZ"}}, s);
         },
         inconsistent + "../evil.exe` would be written outside its folder"},
        {"backslash parent",
         [](auto& s) {
             return testing::make_zip({{"a\\..\\..\\evil.exe", "MZ"}}, s);
         },
         inconsistent + "a\\..\\..\\evil.exe` would be written outside its folder"},
        {"absolute",
         [](auto& s) {
             return testing::make_zip({{"/tmp/evil.exe", "MZ"}}, s);
         },
         inconsistent + "/tmp/evil.exe` would be written outside its folder"},
        {"drive letter",
         [](auto& s) {
             return testing::make_zip({{"C:evil.exe", "MZ"}}, s);
         },
         inconsistent + "C:evil.exe` would be written outside its folder"},
        {"symbolic link",
         [](auto& s) {
             // Refused for the link even though a valid installer.exe follows it.
             return testing::make_zip({{"link", "/etc", true}, {"installer.exe", "MZ"}}, s);
         },
         inconsistent + "link` is a symbolic link"},
        {"too many entries",
         [](auto& s) {
             return testing::make_zip({{"a", ""}, {"b", ""}, {"c", ""}, {"installer.exe", ""}}, s);
         },
         "the archive is too large to extract: more than 3 entries"},
        {"too many bytes",
         [](auto& s) {
             // One 5000-byte entry against the 4096-byte limit.
             return testing::make_zip({{"installer.exe", std::string(5000, 'z')}}, s);
         },
         "the archive is too large to extract: more than 4096 bytes"},
        {"start refused", [](auto&) { return bytes_of("MZ"); },
         "No such file or directory (os error 2)", false, true},
    };
    facility->zip_limits = {3 + 0, 4096};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The entry limit is 100 for every other case, so that only this case hits the count.
        facility->zip_limits.max_entries = c.name == "too many entries" ? 3 : 100;
        launcher->error = c.name == "start refused"
                              ? std::optional<std::string>("No such file or directory (os error 2)")
                              : std::nullopt;
        app->log.clear();
        // A fresh child on each pass, because every failure is expected to leave LocalService
        // empty.
        run_service();
        // Built in keys_dir, so a zip file left by make_zip is never mistaken for a leftover in
        // temp.
        make_pending(c.bytes(keys_dir.path()));
        // Removed so that the check below shows the installed record is written again, even for a
        // failed installation.
        std::filesystem::remove(dir.data_dir() / "update-installed.json");

        EXPECT_FALSE(install_pending_update(app));

        EXPECT_EQ(ended, 0);
        EXPECT_TRUE(service_empty());
        EXPECT_TRUE(pending_empty());
        EXPECT_TRUE(std::filesystem::exists(dir.data_dir() / "update-installed.json"));
        const json record = json::parse(state());
        if (c.prefix) {
            // Three keys: error, status and version.
            EXPECT_EQ(record.size(), 3u);
            EXPECT_EQ(record.at("status"), "error");
            EXPECT_FALSE(record.at("error").get<std::string>().empty());
        } else {
            // Exact text, with the error serialised as JSON so quotes and backslashes in it are
            // escaped.
            EXPECT_EQ(state(), R"({"error":)" + json(c.error).dump() +
                                   R"(,"status":"error","version":"0.1.33"})");
        }
        const auto log = app->log.entries();
        // The log must start with hide_all_windows exactly when the case expects hidden windows.
        EXPECT_EQ(!log.empty() && log.front() == "app: hide_all_windows", c.windows_hidden);
        // Nothing stays behind in the temporary directory, and nothing escaped it.
        EXPECT_TRUE(temp_entries().empty()) << ::testing::PrintToString(temp_entries());
    }
}

// An entry that states 1 KiB and inflates to 4 MiB is refused as damaged once it passes its
// stated size, not written out to the archive's whole limit first.
TEST_F(Install, AnEntryStopsAtItsStatedSize) {
    // The entry states 1024 bytes but holds "MZ" plus 4 MiB, well under the default limits.
    const auto bytes = testing::make_zip(
        {{"installer.exe", "MZ" + std::string(4 << 20, 'z'), false, false, 1024}}, temp.path());
    testing::ScopedTempDir folder;

    // Calls the extractor directly, without any installation around it.
    auto extracted = extract_installer_archive(bytes, folder.path(), ZipLimits{});

    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error(),
              "Zip archive inconsistent: entry `installer.exe` is larger than its stated size");
    const auto written = folder.path() / "installer.exe";
    // A partly written file may stay behind, but never with more than the 1024 stated bytes.
    EXPECT_LE(std::filesystem::exists(written) ? std::filesystem::file_size(written) : 0u, 1024u);
}

// An installer that cannot be started (a Windows program on this system) after the clean-up
// has hidden the windows. The apply loop's call gives the shell back: the windows that the
// clean-up hid and this instance's own service on its port, with the error on record. The
// exit's call gives nothing back, and an instance that reused another's service starts none.
TEST_F(Install, AFailedStartGivesTheShellBackOnlyAfterAnApplyRequest) {
    struct Case {
        std::string name;
        bool apply_request;
        bool own_service;
        bool given_back;
    };
    const std::vector<Case> cases{
        {"apply request, own service", true, true, true},
        {"apply request, reused service", true, false, true},
        {"exit, own service", false, true, false},
    };
    constexpr std::uint16_t port = 40021;
    // Each start of the test service reports its environment here.
    const auto report = keys_dir.path() / "report.json";
    // Set for the whole loop; each spawned service inherits it.
    testing::ScopedEnv reporting("QUORVANE_TEST_REPORT", report.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh app on each case, so that windows, log and states do not carry over.
        make_app();
        const auto [main, indicator] = add_shown_main_and_hidden_indicator();
        int stopped = -1;
        if (c.own_service) {
            // Managing an OwnService is what separates the own-service cases; without it, and with
            // no child, the instance counts as having reused another's service.
            const OwnService own{service_files.resource_dir(), port, service_files.locator()};
            app->managed_state().manage(std::make_shared<OwnService>(own));
            auto child = spawn_service(own.resource_dir, own.port, own.executable);
            ASSERT_TRUE(child) << child.error();
            // Kept so the test can show that a service given back is a new process.
            stopped = child->process.pid();
            app->state<LocalService>().child = std::move(child).value();
            ASSERT_TRUE(testing::wait_for_file(report));
            // Removed after the first start, so a new report can only come from a service started
            // again.
            std::filesystem::remove(report);
        }
        launcher->error = "Exec format error (os error 8)";
        make_pending(bytes_of("MZ\x90\0"));

        if (c.apply_request) {
            // The request file the apply loop reacts to.
            testing::write_text(dir.data_dir() / "update-apply.json", "");
            UpdateLoopOptions loop;
            // No wait between passes, and keep_running allows exactly one pass.
            loop.sleep = [](std::chrono::milliseconds) {};
            int passes = 0;
            loop.keep_running = [&] { return passes++ < 1; };
            update_apply_loop(app, loop);
        } else {
            // The exit path runs the same installation, but with no apply request.
            on_run_event(app, platform::Exit{});
        }

        EXPECT_EQ(
            state(),
            R"json({"error":"Exec format error (os error 8)","status":"error","version":"0.1.33"})json");
        EXPECT_TRUE(std::filesystem::exists(dir.data_dir() / "update-installed.json"));
        EXPECT_TRUE(pending_empty());
        ASSERT_EQ(launcher->commands().size(), 1u);
        std::vector<std::string> operations{
            "app: hide_all_windows",
            "installer: start " + launcher->commands()[0].program.string()};
        // Only the apply path shows main again; the indicator was hidden before and stays hidden
        // either way.
        if (c.given_back) operations.push_back("main: show");
        EXPECT_EQ(app->log.entries(), operations);
        EXPECT_EQ(main->visible(), c.given_back);
        EXPECT_FALSE(indicator->visible());

        auto& service = app->state<LocalService>();
        // A service started again must have a new pid and still be running, and its report must
        // show it on the same port.
        if (c.given_back && c.own_service) {
            std::lock_guard guard(service.lock);
            ASSERT_TRUE(service.child.has_value());
            const int pid = service.child->process.pid();
            EXPECT_NE(pid, stopped);
            // The optional holds whether the process has ended; false means it is still running.
            auto ended = service.child->process.try_wait();
            ASSERT_TRUE(ended);
            EXPECT_FALSE(ended.value()) << "the service started again has ended";
            ASSERT_TRUE(testing::wait_for_file(report));
            const json started = json::parse(testing::read_text(report));
            EXPECT_EQ(started.at("environment").at("QUORVANE_PORT"), std::to_string(port));
        } else {
            EXPECT_TRUE(service_empty());
            EXPECT_FALSE(std::filesystem::exists(report)) << "a service was started";
        }
        // Cleanup with 30 checks; with no child it has nothing to stop.
        stop_service(service, 30);
        std::filesystem::remove(report);
    }
}

// The window is closed while an update request's installation is stopping the service (which
// ignores its closed input, so the stop takes its whole 30 checks), and the installer then
// fails to start: the exit has begun, so nothing is given back for it to stop again. The exit
// event may come after the installation has ended, or meanwhile and wait for it.
TEST_F(Install, AFailedInstallationGivesNothingBackOnceTheExitHasBegun) {
    struct Case {
        std::string name;
        bool event_during_the_stop;
    };
    const std::vector<Case> cases{
        {"the exit requested during the stop, its event after the installation", false},
        {"the exit event during the stop", true},
    };
    const auto report = keys_dir.path() / "report.json";
    testing::ScopedEnv reporting("QUORVANE_TEST_REPORT", report.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_app();
        const auto [main, indicator] = add_shown_main_and_hidden_indicator();
        // Its own port, apart from the ports of the other service tests.
        const OwnService own{service_files.resource_dir(), 40023, service_files.locator()};
        app->managed_state().manage(std::make_shared<OwnService>(own));
        // Ignore mode is set only for this spawn, so a service started again would not inherit it.
        auto child = [&] {
            testing::ScopedEnv mode("QUORVANE_TEST_MODE", "ignore");
            return spawn_service(own.resource_dir, own.port, own.executable);
        }();
        ASSERT_TRUE(child) << child.error();
        const int stopped = child->process.pid();
        app->state<LocalService>().child = std::move(child).value();
        ASSERT_TRUE(testing::wait_for_file(report));
        std::filesystem::remove(report);  // a service started again would write it anew
        launcher->error = "Exec format error (os error 8)";
        make_pending(bytes_of("MZ\x90\0"));

        // The apply loop's own installation, as the shell runs it.
        testing::write_text(dir.data_dir() / "update-apply.json", "");
        std::jthread apply([&] {
            UpdateLoopOptions loop;
            loop.sleep = [](std::chrono::milliseconds) {};
            int passes = 0;
            loop.keep_running = [&] { return passes++ < 1; };
            update_apply_loop(app, loop);
        });
        // The update is taken out just before the stop begins.
        ASSERT_TRUE([&] {
            for (int i = 0; i < 500 && !pending_empty(); ++i) std::this_thread::sleep_for(10ms);
            return pending_empty();
        }());
        // A state that is neither empty nor Z shows the old service still alive, so the exit falls
        // within the stop's 30 checks.
        const std::string state_of_stopped = testing::process_state(stopped);
        ASSERT_TRUE(!state_of_stopped.empty() && state_of_stopped != "Z")
            << "the stop ended before the exit began";
        if (c.event_during_the_stop) {
            on_run_event(app, platform::Exit{});  // waits for the installation
            apply.join();
        } else {
            // Only the request arrives during the stop; the Exit event follows once the
            // installation has returned.
            on_run_event(app, platform::ExitRequested{std::nullopt});
            apply.join();
            on_run_event(app, platform::Exit{});
        }

        EXPECT_EQ(
            state(),
            R"json({"error":"Exec format error (os error 8)","status":"error","version":"0.1.33"})json");
        ASSERT_EQ(launcher->commands().size(), 1u);
        // No "main: show": with the exit begun, the failure gives back neither windows nor
        // service.
        EXPECT_EQ(app->log.entries(),
                  (std::vector<std::string>{
                      "app: hide_all_windows",
                      "installer: start " + launcher->commands()[0].program.string()}));
        EXPECT_FALSE(main->visible());
        EXPECT_FALSE(indicator->visible());
        EXPECT_TRUE(service_empty());
        // The ignoring service is still killed in the end.
        EXPECT_TRUE(testing::wait_until_gone(stopped));
        EXPECT_FALSE(std::filesystem::exists(report)) << "a service was started";
        std::filesystem::remove(report);
    }
}

// A service that ignores its closed input is given all 30 checks before it is killed.
TEST_F(Install, TheStopGivesAServiceThatIgnoresItsInputThirtyChecks) {
    const auto report = keys_dir.path() / "report.json";
    // Both variables are scoped to the spawn alone.
    auto child = [&] {
        testing::ScopedEnv mode("QUORVANE_TEST_MODE", "ignore");
        testing::ScopedEnv reporting("QUORVANE_TEST_REPORT", report.string());
        return spawn_service(service_files.resource_dir(), 40022, service_files.locator());
    }();
    ASSERT_TRUE(child) << child.error();
    const int pid = child->process.pid();
    app->state<LocalService>().child = std::move(child).value();
    ASSERT_TRUE(testing::wait_for_file(report));  // running its script, input watched
    make_pending(bytes_of("MZ"));
    // With 30 checks of 20 ms, the stop must take at least 600 ms.
    constexpr auto interval = 20ms;

    const auto start = std::chrono::steady_clock::now();
    InstallOptions quick;
    quick.stop_check_interval = interval;
    // Succeeds, because the recording launcher does not refuse the start.
    EXPECT_TRUE(install_pending_update(app, quick));
    const auto took = std::chrono::steady_clock::now() - start;

    // Every check waits its whole interval for an end that does not come.
    EXPECT_GE(took, 30 * interval);
    EXPECT_TRUE(service_empty());
    // After its 30 checks the service is killed, not left running.
    EXPECT_TRUE(testing::wait_until_gone(pid)) << "the service was not killed";
}

TEST_F(Install, ASignatureThatNoLongerVerifiesStopsBeforeAnythingIsWritten) {
    run_service();
    make_pending(bytes_of("MZ original"));
    {
        auto& pending = app->state<PendingUpdate>();
        std::lock_guard guard(pending.lock);
        // Flips the lowest bit of the last stored byte after signing, so the stored bytes no
        // longer match the signature.
        pending.update->second.back() ^= 1;
    }

    EXPECT_FALSE(install_pending_update(app));

    EXPECT_EQ(
        state(),
        R"({"error":"The signature verification failed","status":"error","version":"0.1.33"})");
    // No folder in temp, no command and no hidden window, although the service has still been
    // taken out of LocalService.
    EXPECT_TRUE(temp_entries().empty());
    EXPECT_TRUE(launcher->commands().empty());
    EXPECT_TRUE(app->log.entries().empty());
    EXPECT_TRUE(service_empty());
}

TEST_F(Install, UpdateInstalledIsNotWrittenWithoutTheDataDirectory) {
    // Removes the whole data directory; the installation still succeeds.
    std::filesystem::remove_all(dir.data_dir());
    make_pending(bytes_of("MZ"));

    EXPECT_TRUE(install_pending_update(app));

    EXPECT_FALSE(std::filesystem::exists(dir.data_dir() / "update-installed.json"));
    // The state writer creates the directory for its own record.
    EXPECT_EQ(state(), R"({"status":"installing","version":"0.1.33"})");
}

TEST_F(Install, OfTwoConcurrentCallsOnlyOneInstalls) {
    make_pending(bytes_of("MZ"));
    std::atomic<int> installed{0};
    // Both threads race for the same pending update; each adds 1 only if its call installed.
    std::thread other([&] { installed += install_pending_update(app); });
    installed += install_pending_update(app);
    other.join();

    // Exactly one call wins, and only one command is recorded.
    EXPECT_EQ(installed.load(), 1);
    EXPECT_EQ(launcher->commands().size(), 1u);
}

// The apply thread has taken the update and is still on its way to the installer when the
// window is closed: the exit must wait for it, not end the process under it.
TEST_F(Install, TheExitWaitsForAnInstallationAlreadyUnderWay) {
    make_pending(bytes_of("MZ"));
    std::promise<void> reached, release;
    // Shared, so the end_process hook can wait on it from the apply thread.
    auto released = release.get_future().share();
    std::atomic<bool> exit_returned{false};
    // reached fires only once the installation calls end_process, after the installer has started;
    // the hook then holds the apply thread until released.
    facility->end_process = [&] {
        reached.set_value();
        released.wait();
        ++ended;
    };
    std::thread apply([&] { install_pending_update(app); });
    reached.get_future().wait();

    std::thread exit([&] {
        on_run_event(app, platform::Exit{});
        exit_returned = true;
    });
    // 200 ms gives the exit time to finish if it did not wait; it must still be blocked.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(exit_returned) << "the exit went on while the installer was being started";
    // Once released, the apply thread counts its end, and the exit can return.
    release.set_value();
    apply.join();
    exit.join();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(launcher->commands().size(), 1u);
}

TEST_F(Install, AtTheExitEventAPendingUpdateIsInstalledBeforeAnyStop) {
    run_service();
    make_pending(bytes_of("MZ"));

    // The Exit event alone installs the pending update.
    on_run_event(app, platform::Exit{});

    EXPECT_EQ(ended, 1);
    EXPECT_EQ(launcher->commands().size(), 1u);
    EXPECT_TRUE(service_empty());
    const std::string log = testing::read_text(dir.data_dir() / "app.log");
    // The exit's log line is the last one in app.log, written after the installation.
    EXPECT_TRUE(log.ends_with(" appen avslutas\n")) << log;
    EXPECT_EQ(state(), R"({"status":"installing","version":"0.1.33"})");
}

TEST_F(Install, AFailedInstallationAtTheExitLeavesTheStopNothingToDo) {
    run_service();
    make_pending(bytes_of("not an installer"));

    // Unknown bytes make the installation fail. It has already taken the service, so the stop that
    // follows finds nothing to do.
    on_run_event(app, platform::Exit{});

    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(service_empty());
    EXPECT_EQ(state(),
              R"({"error":"invalid updater binary format","status":"error","version":"0.1.33"})");
}

TEST(SpawnInstallerLauncherTest, AFailedStartGivesTheSystemText) {
    platform::SpawnInstallerLauncher launcher;
    // A missing program gives the system's text with its error number, as the recording launcher
    // imitates elsewhere.
    auto started = launcher.start({"/nonexistent/Quorvane.AI-installer.exe", {"/P"}});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "No such file or directory (os error 2)");

    testing::ScopedTempDir folder;
    const auto not_executable = folder.path() / "plain.exe";
    testing::write_text(not_executable, "MZ");
    // The file exists but has no execute permission.
    started = launcher.start({not_executable, {}});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Permission denied (os error 13)");

    // A Windows executable is not handed to a shell to be read as a script.
    const auto windows_exe = folder.path() / "windows.exe";
    // The file starts with MZ and then a shell line; if a shell ran it as a script, "ran" would
    // appear.
    testing::write_text(windows_exe, "MZ\ntouch '" + (folder.path() / "ran").string() + "'\n");
    std::filesystem::permissions(windows_exe, std::filesystem::perms::owner_all);
    started = launcher.start({windows_exe, {}});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Exec format error (os error 8)");
    // Gives a child that did start wrongly time to create the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "ran"));
}

// The shell ignores SIGPIPE and its threads may block signals; the installer gets neither.
TEST(SpawnInstallerLauncherTest, TheInstallerStartsWithDefaultSignals) {
    testing::ScopedTempDir folder;
    const auto seen = folder.path() / "signals";
    // Ignores SIGPIPE in the whole process and keeps the old action to restore after the start.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    // Blocks SIGUSR1 in this thread only, which is the thread that starts the launcher.
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
    platform::SpawnInstallerLauncher launcher;
    // cp copies its own status: what the installer program inherits, with no shell between.
    auto started = launcher.start({"/bin/cp", {"/proc/self/status", seen.string()}});
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(started) << started.error();
    // Copied whole once the lines after the signal masks are there.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500; ++i) {
            if (testing::read_text(seen).find("\nCapInh:") != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }());

    const std::string status = testing::read_text(seen);
    // Parses the hex mask after "Name:"; a missing field gives all bits set, so both checks fail.
    auto mask = [&](const std::string& name) {
        const auto at = status.find(name + ":");
        return at == std::string::npos
                   ? ~0ULL
                   : std::stoull(status.substr(at + name.size() + 1), nullptr, 16);
    };
    // SIGPIPE's bit is SIGPIPE − 1; with SIGPIPE 13 this is bit 12, mask 0x1000.
    EXPECT_EQ(mask("SigIgn") & (1ULL << (SIGPIPE - 1)), 0u) << status;
    // No signal at all may stay blocked, SIGUSR1 included.
    EXPECT_EQ(mask("SigBlk"), 0u) << status;
}

TEST(PrivateFolder, MadeFreshWithSixRandomCharactersAndOwnerOnly) {
    testing::ScopedTempDir parent;
    auto first = platform::create_private_folder(parent.path(), "Quorvane.AI-0.1.33-updater-");
    auto second = platform::create_private_folder(parent.path(), "Quorvane.AI-0.1.33-updater-");
    ASSERT_TRUE(first && second);
    // Two calls with one prefix give distinct folders.
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->filename().string().size(),
              std::string("Quorvane.AI-0.1.33-updater-").size() + 6);
    EXPECT_EQ(std::filesystem::status(*first).permissions(), std::filesystem::perms::owner_all);
    // A missing parent fails with the system's error text instead of being created.
    auto missing = platform::create_private_folder(parent.path() / "missing", "x-");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// For real: a zip whose installer.exe is a script, started by the installation in a process of
// its own, which ends with 0 while the script lives on.
TEST_F(Install, TheRealInstallerOutlivesTheShellThatEndsWithZero) {
    const auto seen = keys_dir.path() / "seen";
    // The script writes its arguments one per line, then the modes of its folder and of itself. It
    // writes its pid and its session id (field 6 of /proc/pid/stat), then the pid through a rename
    // so a reader never sees a partial file. It sleeps 2 s and writes a done file.
    const std::string script =
        "#!/bin/sh\n"
        "out='" +
        seen.string() +
        "'\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.args\"\n"
        "stat -c %a \"$(dirname \"$0\")\" \"$0\" > \"$out.mode\"\n"

        "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat)\" > \"$out.session\"\n"
        "echo $$ > \"$out.pid.tmp\"; mv \"$out.pid.tmp\" \"$out.pid\"\n"
        "sleep 2\n"
        "echo alive > \"$out.done\"\n";
    make_pending(testing::make_zip({{"installer.exe", script}}, temp.path()));
    // The real launcher; end_process_now(0) ends the forked child with exit code 0 once the
    // installer has started.
    facility->launcher = std::make_shared<platform::SpawnInstallerLauncher>();
    facility->end_process = [] { platform::end_process_now(0); };

    // A descriptor the shell would hand on if nothing closed it.
    const int inherited = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(inherited, 0);
    // The installation runs in a forked child, whose end the test observes with waitpid.
    const pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        install_pending_update(app);
        ::_exit(3);  // only when the installer did not start
    }
    ::close(inherited);
    int status = 0;
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit 0 means end_process_now ran, so the installer started; 3 would mean it did not.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The done file is not there yet: the script is still sleeping when the shell has ended.
    EXPECT_FALSE(std::filesystem::exists(seen.string() + ".done"));

    // While it sleeps: 0 to 2 on the null device, and nothing else but the descriptor of its
    // own script.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 100; ++i) {
            if (std::filesystem::exists(seen.string() + ".pid")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }());
    const auto fd_dir = std::filesystem::path("/proc") /
                        std::to_string(std::stoi(testing::read_text(seen.string() + ".pid"))) /
                        "fd";
    std::map<int, std::string> open;
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
        open[std::stoi(entry.path().filename().string())] =
            std::filesystem::read_symlink(entry.path()).string();
    }
    EXPECT_EQ(open[0], "/dev/null");
    EXPECT_EQ(open[1], "/dev/null");
    EXPECT_EQ(open[2], "/dev/null");
    // Every descriptor above 2 may only be the script itself, which the shell reads; the inherited
    // /dev/zero must not appear.
    for (const auto& [fd, target] : open) {
        if (fd <= 2) continue;
        EXPECT_NE(target.find("installer.exe"), std::string::npos) << fd << " " << target;
    }

    // Waits up to 10 s for done, which shows the installer lived on after the shell ended.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 200; ++i) {
            if (std::filesystem::exists(seen.string() + ".done")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }());
    std::string expected_args;
    for (const auto& argument : nsis_arguments()) expected_args += argument + "\n";
    EXPECT_EQ(testing::read_text(seen.string() + ".args"), expected_args);
    // Both the private folder and the installer have mode 700.
    EXPECT_EQ(testing::read_text(seen.string() + ".mode"), "700\n700\n");
    std::istringstream session(testing::read_text(seen.string() + ".session"));
    std::string pid, sid;
    session >> pid >> sid;
    // The pid equals the session id, so the installer leads a session of its own, apart from the
    // shell's.
    EXPECT_EQ(pid, sid);
}

}  // namespace
}  // namespace quorvane
