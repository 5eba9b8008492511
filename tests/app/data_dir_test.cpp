#include "app/data_dir.h"

#include <gtest/gtest.h>

#include "support/scoped.h"

namespace quorvane {
namespace {

using namespace std::chrono;
using testing::ScopedDataDir;
using testing::ScopedEnv;

TEST(DataDir, FollowsAppdataEvenWhenEmpty) {
    {
        ScopedEnv appdata("APPDATA", "/home/someone/.appdata");
        EXPECT_EQ(data_dir(), std::filesystem::path("/home/someone/.appdata/Quorvane.AI"));
    }
    {
        ScopedEnv appdata("APPDATA", "/with/slash/");
        EXPECT_EQ(data_dir(), std::filesystem::path("/with/slash/Quorvane.AI"));
    }
    {
        ScopedEnv appdata("APPDATA", "");
        EXPECT_EQ(data_dir(), std::filesystem::path("Quorvane.AI"));
    }
    {
        ScopedEnv appdata("APPDATA", std::nullopt);
        ScopedEnv tmpdir("TMPDIR", "/var/tmp");
        EXPECT_EQ(data_dir(), std::filesystem::path("/var/tmp/Quorvane.AI"));
    }
}

TEST(DataDir, IsNeverCreatedByComputingIt) {
    ScopedDataDir dir;
    (void)data_dir();
    EXPECT_FALSE(std::filesystem::exists(dir.data_dir()));
    create_data_dir();
    EXPECT_TRUE(std::filesystem::is_directory(dir.data_dir()));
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
