#include "app/data_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/scoped.h"

namespace quorvane {
namespace {

using namespace std::chrono;
using testing::ScopedDataDir;
using testing::ScopedEnv;
using testing::ScopedTempDir;

TEST(DataDir, FollowsTheBaseRule) {
    using Env = std::optional<std::string>;
    struct Case {
        Env appdata, xdg_data_home, home;
        std::string expected;
    };
    const Case cases[] = {
        {"/home/someone/.appdata", "/xdg", "/home/h", "/home/someone/.appdata/Quorvane.AI"},
        {"/with/slash/", {}, {}, "/with/slash/Quorvane.AI"},
        {"", "/xdg", "/home/h", "Quorvane.AI"},
        {{}, "/xdg", "/home/h", "/xdg/Quorvane.AI"},
        {{}, "", "/home/h", "/home/h/.local/share/Quorvane.AI"},
        {{}, "relative/xdg", "/home/h", "/home/h/.local/share/Quorvane.AI"},
        {{}, {}, "/home/h", "/home/h/.local/share/Quorvane.AI"},
        {{}, {}, "", "/var/tmp/Quorvane.AI"},
        {{}, {}, "relative-home", "/var/tmp/Quorvane.AI"},
        {{}, {}, {}, "/var/tmp/Quorvane.AI"},
    };
    ScopedEnv tmpdir("TMPDIR", "/var/tmp");
    for (const auto& c : cases) {
        ScopedEnv appdata("APPDATA", c.appdata);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(data_dir(), std::filesystem::path(c.expected))
            << c.appdata.value_or("-") << " " << c.xdg_data_home.value_or("-") << " "
            << c.home.value_or("-");
    }
}

TEST(DataDir, IsNeverCreatedByComputingIt) {
    ScopedDataDir dir;
    (void)data_dir();
    EXPECT_FALSE(std::filesystem::exists(dir.data_dir()));
    create_data_dir();
    EXPECT_TRUE(std::filesystem::is_directory(dir.data_dir()));
}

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
    ScopedTempDir tmp_;
    ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
    ScopedEnv appdata_{"APPDATA", std::nullopt};
    ScopedEnv xdg_{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv home_{"HOME", std::nullopt};
    std::filesystem::path shared_ = tmp_.path() / "Quorvane.AI";

    void expect_unused() {
        EXPECT_NE(data_dir(), shared_);
        create_data_dir();
        append_app_log("planted?");
        EXPECT_FALSE(std::filesystem::exists(shared_ / "app.log"));
    }
};

TEST_F(SharedTempDataDir, OwnFolderIsUsed) {
    EXPECT_EQ(data_dir(), shared_);
    create_data_dir();
    append_app_log("line");
    EXPECT_TRUE(std::filesystem::exists(shared_ / "app.log"));
    EXPECT_EQ(std::filesystem::status(shared_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST_F(SharedTempDataDir, OwnFolderLeftOpenToOthersIsMadePrivate) {
    std::filesystem::create_directory(shared_);
    std::filesystem::permissions(shared_, std::filesystem::perms::all);
    create_data_dir();
    EXPECT_EQ(std::filesystem::status(shared_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST_F(SharedTempDataDir, SymbolicLinkIsNotUsed) {
    ScopedTempDir target;
    std::filesystem::create_directory_symlink(target.path(), shared_);
    expect_unused();
    EXPECT_TRUE(std::filesystem::is_empty(target.path()));
}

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
        if (c.kind == Kind::foreign && ::geteuid() != 0) continue;  // chown needs root
        ScopedTempDir base;
        ScopedTempDir target;
        ScopedEnv appdata("APPDATA", std::nullopt);
        ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        ScopedEnv home("HOME", std::nullopt);
        ScopedEnv chosen(c.base_variable, base.path().string());
        const auto parent = base.path() / c.below_base;
        std::filesystem::create_directories(parent);
        const auto folder = parent / "Quorvane.AI";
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
        create_data_dir();
        append_app_log("planted?");
        EXPECT_TRUE(std::filesystem::is_empty(written)) << name;
    }
}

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
    const auto before = unix_now_secs();
    append_app_log("appen avslutas");
    append_app_log("två\nrader");
    const auto after = unix_now_secs();

    const std::string content = testing::read_file(dir.data_dir() / "app.log");
    bool matched = false;
    for (auto t = before; t <= after && !matched; ++t) {
        for (auto u = t; u <= after && !matched; ++u) {
            matched = content == app_log_line(t, "appen avslutas") + app_log_line(u, "två\nrader");
        }
    }
    EXPECT_TRUE(matched) << content;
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
    EXPECT_NE(content.find(" sparad\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvane
