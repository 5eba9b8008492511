#include "common/file_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "service/setup.h"
#include "support/scoped.h"

namespace quorvane {
namespace {

using testing::ScopedTempDir;

TEST(ReadWholeFile, OnlyARegularFileReadToItsEndIsText) {
    ScopedTempDir dir;
    const auto& root = dir.path();
    testing::write_file(root / "file", std::string("a\0b", 3));
    testing::write_file(root / "empty", "");
    std::filesystem::create_directory(root / "folder");
    std::filesystem::create_symlink(root / "file", root / "link");
    std::filesystem::create_symlink(root / "missing", root / "dangling");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"file", std::string("a\0b", 3)}, {"empty", std::string()},
        {"link", std::string("a\0b", 3)}, {"missing", std::nullopt},
        {"dangling", std::nullopt},       {"folder", std::nullopt},
        {"fifo", std::nullopt},  // would block the reader
    };
    for (const auto& c : cases) EXPECT_EQ(read_whole_file(root / c.name), c.expected) << c.name;
}

TEST(ReadWholeFile, AFolderInPlaceOfTheBuildFileGivesNoBuild) {
    ScopedTempDir resources;
    std::filesystem::create_directories(resources.path() / "server" / "build.json");
    EXPECT_EQ(read_build_id(resources.path()), std::nullopt);
}

}  // namespace
}  // namespace quorvane
