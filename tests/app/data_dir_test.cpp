/*
 * Tests how the data folder is found, made and guarded. data_dir() picks a base from APPDATA,
 * XDG_DATA_HOME, HOME and last TMPDIR. create_data_dir() makes the folder, and the file helpers
 * (append_app_log, read_data_file, request handling, replace_file_atomically) reach files only
 * through it. Each case sets its variables with ScopedEnv or ScopedDataDir objects declared in
 * that case's own scope. Most tests check that a link, a folder of another user or a folder others
 * can write is never used, and that an own folder left open is narrowed to the owner. Rows that
 * need root, mounts or the immutable flag are skipped when the machine cannot make them.
 */
#include "app/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

#include "common/file_text.h"
#include "common/os_error.h"
#include "common/request_file.h"
#include "support/refusals.h"
#include "support/scoped.h"

namespace quorvane {
namespace {

using namespace std::chrono;
using testing::ScopedDataDir;
using testing::ScopedEnv;
using testing::ScopedTempDir;

TEST(DataDir, FollowsTheBaseRule) {
    using Env = std::optional<std::string>;
    // Each row gives the three variables and the folder data_dir() must return; an empty optional
    // is passed to ScopedEnv as it is, the way std::nullopt marks an unset variable elsewhere in
    // this file.
    struct Case {
        Env appdata, xdg_data_home, home;
        std::string expected;
    };
    // In the temporary directory only a folder that exists already is named.
    ScopedTempDir tmp;
    // TMPDIR points at a fresh directory so the last three rows resolve under it. The folder is
    // made first because, as the fixture tests below show, a missing folder in the temporary
    // directory is not named.
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    std::filesystem::create_directory(tmp.path() / "Quorvane.AI");
    const std::string in_tmp = (tmp.path() / "Quorvane.AI").string();
    // Traced by row: a set, non-empty APPDATA wins over the other two; a trailing slash adds no
    // extra separator; an empty APPDATA yields the bare relative name; XDG_DATA_HOME counts only
    // when absolute, so an empty or relative one falls to HOME/.local/share; an empty, relative or
    // unset HOME falls to the temporary folder.
    const Case cases[] = {
        {"/home/someone/.appdata", "/xdg", "/home/h", "/home/someone/.appdata/Quorvane.AI"},
        {"/with/slash/", {}, {}, "/with/slash/Quorvane.AI"},
        {"", "/xdg", "/home/h", "Quorvane.AI"},
        {{}, "/xdg", "/home/h", "/xdg/Quorvane.AI"},
        {{}, "", "/home/h", "/home/h/.local/share/Quorvane.AI"},
        {{}, "relative/xdg", "/home/h", "/home/h/.local/share/Quorvane.AI"},
        {{}, {}, "/home/h", "/home/h/.local/share/Quorvane.AI"},
        {{}, {}, "", in_tmp},
        {{}, {}, "relative-home", in_tmp},
        {{}, {}, {}, in_tmp},
    };
    for (const auto& c : cases) {
        ScopedEnv appdata("APPDATA", c.appdata);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
        ScopedEnv home("HOME", c.home);
        // The streamed values name the failing row, with "-" for an unset variable.
        EXPECT_EQ(data_dir(), std::filesystem::path(c.expected))
            << c.appdata.value_or("-") << " " << c.xdg_data_home.value_or("-") << " "
            << c.home.value_or("-");
    }
}

// Naming the folder must leave the disk untouched; only create_data_dir() makes it.
TEST(DataDir, IsNeverCreatedByComputingIt) {
    ScopedDataDir dir;
    (void)data_dir();
    EXPECT_FALSE(std::filesystem::exists(dir.data_dir()));
    create_data_dir();
    EXPECT_TRUE(std::filesystem::is_directory(dir.data_dir()));
}

// With only HOME set, create_data_dir() must make .local/share as well as the folder, and the
// folder alone is checked for mode 0700.
TEST(DataDir, IsCreatedPrivateWithItsParents) {
    ScopedTempDir home;
    ScopedEnv appdata("APPDATA", std::nullopt);
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home_env("HOME", home.path().string());
    create_data_dir();
    const auto folder = home.path() / ".local" / "share" / "Quorvane.AI";
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

// Only when no per-user base is known does the shared temporary directory serve, and there a
// folder planted by someone else is never written into.
class SharedTempDataDir : public ::testing::Test {
  protected:
    // Members initialise in declaration order, so tmp_ exists before tmpdir_ reads its path and
    // before shared_ is built from it.
    ScopedTempDir tmp_;
    ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
    // All three per-user bases are unset so that data_dir() can only fall back to TMPDIR.
    ScopedEnv appdata_{"APPDATA", std::nullopt};
    ScopedEnv xdg_{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv home_{"HOME", std::nullopt};
    // The path a fallback to the temporary directory would name.
    std::filesystem::path shared_ = tmp_.path() / "Quorvane.AI";

    // Shared check for a planted folder: it is neither named nor warned about, and neither
    // creating the folder nor logging leaves app.log in it.
    void expect_unused() {
        EXPECT_NE(data_dir(), shared_);
        EXPECT_EQ(data_dir_warning(), std::nullopt);  // not this user's folder to speak of
        create_data_dir();
        append_app_log("planted?");
        EXPECT_FALSE(std::filesystem::exists(shared_ / "app.log"));
    }
};

// A folder this user makes in the temporary directory is named, written to and left at 0700.
TEST_F(SharedTempDataDir, OwnFolderIsUsed) {
    create_data_dir();
    EXPECT_EQ(data_dir(), shared_);
    append_app_log("line");
    EXPECT_TRUE(std::filesystem::exists(shared_ / "app.log"));
    EXPECT_EQ(std::filesystem::status(shared_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

// Until it is created, the folder is not named: anyone could make it before a file in it is
// opened. A line is lost then, as for any missing folder.
TEST_F(SharedTempDataDir, MissingFolderIsNotNamedUntilCreated) {
    EXPECT_NE(data_dir(), shared_);
    append_app_log("förlorad");
    EXPECT_FALSE(std::filesystem::exists(shared_));
    create_data_dir();
    EXPECT_EQ(data_dir(), shared_);
    append_app_log("sparad");
    // The line appended before creation was dropped, not held back: app.log holds only what came
    // after.
    EXPECT_EQ(testing::read_file(shared_ / "app.log").find("förlorad"), std::string::npos);
}

// What every user of the folder does: take data_dir(), then open a file in it by path. Another
// user makes the missing folder in between, open to all and with requests in it; none of this
// user's files land there and none of its files is read.
TEST_F(SharedTempDataDir, AFolderMadeByAnotherUserAfterTheLookupGetsNothing) {
    // Handing the folder to another owner needs chown, which only root may do here.
    if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
    // What another user might leave in the folder. After each use the folder must hold exactly
    // these files with exactly this text.
    const std::map<std::string, std::string> planted = {
        {"settings.json", R"({"updateChannel":"beta"})"},
        {"focus-request.json", R"({"attention":true})"},
        {"control-active.json", R"({"at":1})"},
    };
    // Each Use takes an already looked-up path and opens a file in it afterwards. It returns any
    // text it read, which must stay nullopt.
    struct Use {
        const char* name;
        std::function<std::optional<std::string>(const std::filesystem::path&)> run;
    };
    const Use uses[] = {
        {"app.log line",
         [](const std::filesystem::path& dir) -> std::optional<std::string> {
             // A failed open is not an error here: the line is simply not written.
             const UniqueFd fd = open_data_file(dir / "app.log", FileOpen::append, 0644);
             const std::string line = app_log_line(1, "line");
             if (fd.valid()) (void)::write(fd.get(), line.data(), line.size());
             return std::nullopt;
         }},
        {"settings read",
         [](const std::filesystem::path& dir) { return read_data_file(dir / "settings.json"); }},
        {"activity read",
         [](const std::filesystem::path& dir) {
             return read_data_file(dir / "control-active.json");
         }},
        {"request taken",
         [](const std::filesystem::path& dir) -> std::optional<std::string> {
             RequestMemo memo;
             // The request counts only if request_is_new accepts it; a taken request whose read
             // fails still returns "", so any taking shows as a value.
             if (!request_is_new(dir / "focus-request.json", memo)) return std::nullopt;
             auto text = read_data_file(dir / "focus-request.json");
             delete_request(dir / "focus-request.json", memo);
             return text ? text : std::optional<std::string>("");
         }},
        {"whole file written",
         [](const std::filesystem::path& dir) -> std::optional<std::string> {
             replace_file_atomically(dir / "update-installed.json", "{}");
             return std::nullopt;
         }},
    };
    for (const auto& use : uses) {
        // The lookup runs while shared_ does not yet exist, the order a real caller has.
        const auto dir = data_dir();
        // chmod follows mkdir because the process umask can narrow the mode mkdir applies.
        ASSERT_EQ(::mkdir(shared_.c_str(), 0777), 0) << use.name;
        ASSERT_EQ(::chmod(shared_.c_str(), 0777), 0);
        // The files are planted while root still owns the folder; only the folder itself is then
        // handed to uid 65534.
        for (const auto& [name, text] : planted) testing::write_file(shared_ / name, text);
        ASSERT_EQ(::chown(shared_.c_str(), 65534, 65534), 0);

        EXPECT_EQ(use.run(dir), std::nullopt) << use.name;

        // The whole folder is compared with planted, so a new file, a consumed request or changed
        // text all fail the row.
        std::map<std::string, std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(shared_)) {
            found[entry.path().filename().string()] = testing::read_file(entry.path());
        }
        EXPECT_EQ(found, planted) << use.name;
        // Removing the folder lets the next use start again with it missing.
        std::filesystem::remove_all(shared_);
    }
}

// perms::all opens the folder to everyone; create_data_dir() must bring it back to 0700.
TEST_F(SharedTempDataDir, OwnFolderLeftOpenToOthersIsMadePrivate) {
    std::filesystem::create_directory(shared_);
    std::filesystem::permissions(shared_, std::filesystem::perms::all);
    create_data_dir();
    EXPECT_EQ(std::filesystem::status(shared_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

// The link points at a directory of this user, so only the link itself makes it unusable; an empty
// target shows nothing followed it.
TEST_F(SharedTempDataDir, SymbolicLinkIsNotUsed) {
    ScopedTempDir target;
    std::filesystem::create_directory_symlink(target.path(), shared_);
    expect_unused();
    EXPECT_TRUE(std::filesystem::is_empty(target.path()));
}

// Open to all and owned by uid 65534, the folder must be neither named nor written.
TEST_F(SharedTempDataDir, FolderOfAnotherUserIsNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
    std::filesystem::create_directory(shared_);
    std::filesystem::permissions(shared_, std::filesystem::perms::all);
    ASSERT_EQ(::chown(shared_.c_str(), 65534, 65534), 0);
    expect_unused();
}

// Under every base, a link in place of the folder or a folder of another user is not used:
// nothing the shell writes lands there.
TEST(DataDir, ALinkOrAForeignFolderIsNotUsedWhateverTheBase) {
    // A link row points the folder's path at an empty directory; a foreign row is a 0777 folder
    // owned by uid 65534.
    enum class Kind { link, foreign };
    struct Case {
        const char* base_variable;
        const char* below_base;  // the folders between the base and Quorvane.AI
        Kind kind;
    };
    const Case cases[] = {
        {"APPDATA", "", Kind::link},
        {"XDG_DATA_HOME", "", Kind::link},
        {"HOME", ".local/share", Kind::link},
        {"APPDATA", "", Kind::foreign},
        {"HOME", ".local/share", Kind::foreign},
    };
    for (const auto& c : cases) {
        // Foreign rows need chown and are skipped without root, while link rows run on every
        // machine.
        if (c.kind == Kind::foreign && ::geteuid() != 0) continue;  // chown needs root
        ScopedTempDir base;
        ScopedTempDir target;
        // All three bases are cleared, then the row's own variable is set, so that base alone
        // decides.
        ScopedEnv appdata("APPDATA", std::nullopt);
        ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        ScopedEnv home("HOME", std::nullopt);
        ScopedEnv chosen(c.base_variable, base.path().string());
        const auto parent = base.path() / c.below_base;
        std::filesystem::create_directories(parent);
        const auto folder = parent / "Quorvane.AI";
        // Where a write would land: in the link's target for a link, in the folder itself for a
        // foreign folder.
        const auto written = c.kind == Kind::link ? target.path() : folder;
        if (c.kind == Kind::link) {
            std::filesystem::create_directory_symlink(target.path(), folder);
        } else {
            std::filesystem::create_directory(folder);
            std::filesystem::permissions(folder, std::filesystem::perms::all);
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        const std::string name =
            std::string(c.base_variable) + (c.kind == Kind::link ? " link" : " foreign");
        EXPECT_NE(data_dir(), folder) << name;
        EXPECT_EQ(data_dir_warning(), std::nullopt) << name;
        create_data_dir();
        append_app_log("planted?");
        EXPECT_TRUE(std::filesystem::is_empty(written)) << name;
    }
}

// An own folder that others may write to (or read) is made private at its first use, whatever
// the base: otherwise anyone could plant settings or requests in it.
TEST(DataDir, AnOwnFolderOpenToOthersIsMadePrivateAtItsFirstUse) {
    // Four bases, each tried with three different first uses, giving twelve rows.
    enum class Base { appdata, xdg_data_home, home, temp };
    struct Use {
        const char* name;
        std::function<void()> run;
    };
    const Use uses[] = {
        {"log line", [] { append_app_log("line"); }},
        {"read", [] { (void)read_data_file(data_dir() / "settings.json"); }},
        {"create", [] { create_data_dir(); }},
    };
    const std::pair<Base, const char*> bases[] = {
        {Base::appdata, "APPDATA"},
        {Base::xdg_data_home, "XDG_DATA_HOME"},
        {Base::home, "HOME"},
        {Base::temp, "TMPDIR"},
    };
    for (const auto& [base, variable] : bases) {
        for (const auto& use : uses) {
            ScopedTempDir root;
            ScopedEnv appdata("APPDATA", std::nullopt);
            ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
            ScopedEnv home("HOME", std::nullopt);
            // TMPDIR always points at root, so the temp row needs no per-user variable; for the
            // other rows the chosen variable takes precedence over it.
            ScopedEnv tmpdir("TMPDIR", root.path().string());
            ScopedEnv chosen(variable, root.path().string());
            // Only HOME puts .local/share between the base and the folder.
            const auto folder =
                (base == Base::home ? root.path() / ".local" / "share" : root.path()) /
                "Quorvane.AI";
            std::filesystem::create_directories(folder);
            ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
            const std::string name = std::string(variable) + " " + use.name;

            // Whichever use comes first, even a plain read, must narrow the mode and must still
            // name the folder.
            use.run();
            EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_all)
                << name;
            EXPECT_EQ(data_dir(), folder) << name;
        }
    }
}

// Only what others were granted is taken back; the owner's own bits stay as they are.
TEST(DataDir, OnlyTheAccessOfOthersIsTakenBack) {
    // Pairs of mode before and after: group and other bits are cleared and owner bits kept, so
    // 0755 becomes 0700 and 0555 becomes 0500 without gaining write.
    const std::pair<mode_t, mode_t> modes[] = {
        {0777, 0700}, {0755, 0700}, {0770, 0700}, {0704, 0700}, {0700, 0700}, {0555, 0500},
    };
    for (const auto& [before, after] : modes) {
        ScopedDataDir dir;
        std::filesystem::create_directory(dir.data_dir());
        ASSERT_EQ(::chmod(dir.data_dir().c_str(), before), 0);
        (void)data_dir();
        struct stat info {};
        ASSERT_EQ(::stat(dir.data_dir().c_str(), &info), 0);
        // Masking with 07777 drops the file-type bits and keeps the special bits, which must stay
        // clear as well.
        EXPECT_EQ(info.st_mode & 07777, after) << std::oct << before;
        ::chmod(dir.data_dir().c_str(), 0700);
    }
}

// After the attempt to make it private, the folder is judged on the mode it has, whatever the
// file system answered: it is used when nobody else can write into it. A fixed-mode mount
// accepts the change and keeps its mode, a read-only view (EROFS) and the immutable flag
// (EPERM) refuse it; a read-only view says nothing of the writable ones others may have. A
// folder that is used is read; one that is not is named on standard error, with the system's
// error only when the change was refused.
TEST(DataDir, AnOwnFolderIsJudgedOnTheModeItHasAfterTheAttemptToMakeItPrivate) {
    // done means chmod took effect; accepted_kept is a fixed-mode mount; read_only_mount refuses
    // with EROFS; refused is the immutable flag, with EPERM.
    enum class Change { done, accepted_kept, read_only_mount, refused };
    struct Case {
        mode_t mode;
        Change change;
        bool used;
        int error = 0;  // the one the line names, when it names one
    };
    // The folder is used exactly when nobody else can write into it afterwards: 0755 on a
    // fixed-mode mount is used, 0770 there is not (group write), 0555 under the immutable flag is
    // used, 0757 is not.
    const Case cases[] = {
        {0755, Change::done, true},
        {0777, Change::done, true},
        {0755, Change::accepted_kept, true},
        {0770, Change::accepted_kept, false},
        {0777, Change::accepted_kept, false},
        {0755, Change::read_only_mount, true},
        {0777, Change::read_only_mount, false, EROFS},
        {0700, Change::refused, true},
        {0755, Change::refused, true},
        {0555, Change::refused, true},
        {0775, Change::refused, false, EPERM},
        {0757, Change::refused, false, EPERM},
        {0777, Change::refused, false, EPERM},
    };
    const std::map<Change, const char*> change_names = {
        {Change::done, "changed"},
        {Change::accepted_kept, "accepted, mode kept"},
        {Change::read_only_mount, "read-only mount"},
        {Change::refused, "refused"},
    };
    // The child returns a bit set: kUsed or kWarned for the expected outcomes, kOtherWarning for a
    // warning with different text, and 77 when the row cannot be made. A row must match kUsed or
    // kWarned exactly, so a used folder that also warns fails.
    constexpr int kUsed = 1, kWarned = 2, kOtherWarning = 4, kCannotMake = 77;
    std::vector<std::string> not_made;
    for (const auto& c : cases) {
        std::ostringstream name;
        name << std::oct << c.mode << " " << change_names.at(c.change);
        ScopedDataDir dir;
        const auto folder = dir.data_dir();
        std::filesystem::create_directory(folder);
        // A known file lets the child prove the folder was actually read, not just named.
        testing::write_file(folder / "control-active.json", R"({"at":1})");
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        // The exact warning text expected; the system's error text is appended only for rows that
        // name one.
        std::string warning = "datamappen " + folder.string() +
                              " används inte, så inget sparas: andra kan skriva i den och dess "
                              "rättigheter kan inte ändras";
        if (c.error != 0) warning += ": " + os_error_text(c.error);

        // Setup and checks run inside the closure given to exit_code_in_child; only its returned
        // code is compared here.
        const int code = testing::exit_code_in_child([&] {
            if (c.change == Change::read_only_mount && !testing::mount_read_only(folder)) {
                return kCannotMake;
            }
            if (c.change == Change::accepted_kept && !testing::mount_fixed_mode(folder, c.mode)) {
                return kCannotMake;
            }
            // The immutable guard is constructed only for refused rows, hence the optional.
            std::optional<testing::ScopedImmutable> immutable;
            if (c.change == Change::refused && !immutable.emplace(folder).made()) {
                return kCannotMake;
            }
            const auto found = data_dir_warning();
            int result = found == warning ? kWarned : found ? kOtherWarning : 0;
            if (data_dir() == folder &&
                read_data_file(data_dir() / "control-active.json") == R"({"at":1})") {
                result |= kUsed;
            }
            return result;
        });
        // Rows this machine cannot make are collected and reported as one skip at the end instead
        // of failing.
        if (code == kCannotMake) {
            not_made.push_back(name.str());
            continue;
        }
        EXPECT_EQ(code, c.used ? kUsed : kWarned) << name.str();
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        // Only done rows end narrowed (0777 & 0700 = 0700); every other row keeps its starting
        // mode.
        EXPECT_EQ(info.st_mode & 07777, c.change == Change::done ? c.mode & 0700 : c.mode)
            << name.str();
        ::chmod(folder.c_str(), 0700);
    }
    if (!not_made.empty()) {
        GTEST_SKIP() << "this machine cannot make " << not_made.size()
                     << " rows (a read-only or fixed-mode mount, the immutable flag), the first "
                     << not_made.front();
    }
}

// Times before the epoch give 0 and later times truncate to whole seconds, so 1999 ms gives 1.
TEST(UnixSeconds, FollowsTheTickRule) {
    const system_clock::time_point epoch{};
    struct Case {
        system_clock::duration offset;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {-hours(24 * 365), 0},
        {-nanoseconds(100), 0},
        {-nanoseconds(1), 0},
        {nanoseconds(0), 0},
        {milliseconds(999), 0},
        {milliseconds(1999), 1},
        {seconds(1'700'000'000) + milliseconds(999), 1'700'000'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unix_secs_at(epoch + c.offset), c.expected) << c.offset.count();
    }
}

TEST(AppLog, AppendsOneLinePerCall) {
    ScopedDataDir dir;
    create_data_dir();
    // Bracketing with unix_now_secs() bounds each line's stamp to the range before..after.
    const auto before = unix_now_secs();
    append_app_log("appen avslutas");
    append_app_log("två\nrader");
    const auto after = unix_now_secs();

    const std::string content = testing::read_file(dir.data_dir() / "app.log");
    bool matched = false;
    // Every pair of stamps t <= u within the bracket is tried, since the second line cannot carry
    // an earlier stamp than the first.
    for (auto t = before; t <= after && !matched; ++t) {
        for (auto u = t; u <= after && !matched; ++u) {
            // The expected text is built with app_log_line itself, so the test does not fix how
            // the newline inside the second message is written.
            matched = content == app_log_line(t, "appen avslutas") + app_log_line(u, "två\nrader");
        }
    }
    EXPECT_TRUE(matched) << content;
    // Fixed format: "unix:", the seconds, a space, the message and a newline.
    EXPECT_EQ(app_log_line(0, "x"), "unix:0 x\n");
}

TEST(AppLog, LosesTheLineWhenTheDirectoryIsMissing) {
    ScopedDataDir dir;
    append_app_log("förlorad");
    EXPECT_FALSE(std::filesystem::exists(dir.data_dir()));
    create_data_dir();
    append_app_log("sparad");
    const std::string content = testing::read_file(dir.data_dir() / "app.log");
    EXPECT_EQ(content.find("förlorad"), std::string::npos);
    // The leading space is the separator after the stamp, so this finds the message as a whole
    // line ending.
    EXPECT_NE(content.find(" sparad\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvane
