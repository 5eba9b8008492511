/*
 * Pins down the rules of the file helpers. read_whole_file follows links, but gives text only for
 * a regular file read to its end. read_data_file and data_file_size refuse links, pipes and
 * folders, and read_data_file also refuses anything over SMALL_FILE_LIMIT bytes. open_data_file
 * opens only regular files or new names, blocking and close-on-exec. replace_file_atomically swaps
 * the entry itself and leaves no temporary behind.
 */
#include "common/file_text.h"

#include <fcntl.h>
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
    // The embedded NUL shows that text is kept as bytes and not cut at the first zero.
    testing::write_file(root / "file", std::string("a\0b", 3));
    // An empty file gives empty text, which is distinct from nullopt.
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

// A data-folder file is read only as a regular file of its own name, up to the small-file limit.
TEST(ReadDataFile, NoLinkNoPipeNothingLarge) {
    ScopedTempDir dir;
    const auto& root = dir.path();
    // A file of exactly SMALL_FILE_LIMIT bytes is read; one byte more is refused.
    const std::string at_limit(SMALL_FILE_LIMIT, 'x');
    testing::write_file(root / "file", "{}");
    testing::write_file(root / "at-limit", at_limit);
    testing::write_file(root / "over-limit", at_limit + "x");
    std::filesystem::create_directory(root / "folder");
    std::filesystem::create_symlink(root / "file", root / "link");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"file", "{}"},
        {"at-limit", at_limit},
        {"over-limit", std::nullopt},
        {"link", std::nullopt},
        {"fifo", std::nullopt},
        {"folder", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_data_file(root / c.name), c.expected) << c.name;
    // data_file_size still reports an oversized regular file's size, here limit + 1. Only links
    // and pipes give nullopt.
    EXPECT_EQ(data_file_size(root / "over-limit"), SMALL_FILE_LIMIT + 1);
    EXPECT_EQ(data_file_size(root / "link"), std::nullopt);
    EXPECT_EQ(data_file_size(root / "fifo"), std::nullopt);
}

TEST(OpenDataFile, AppendsToARegularFileOnly) {
    ScopedTempDir dir;
    const auto& root = dir.path();
    testing::write_file(root / "outside", "kept");
    std::filesystem::create_symlink(root / "outside", root / "link");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    // A reader on the pipe: a blocking open for writing would succeed and is refused all the same.
    const UniqueFd reader(::open((root / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // The reader is opened non-blocking, because a blocking read-only open of a pipe waits until a
    // writer appears.
    ASSERT_TRUE(reader.valid());

    EXPECT_FALSE(open_data_file(root / "link", FileOpen::append).valid());
    EXPECT_FALSE(open_data_file(root / "fifo", FileOpen::append).valid());
    EXPECT_EQ(testing::read_file(root / "outside"), "kept");

    const UniqueFd created = open_data_file(root / "new", FileOpen::append);
    ASSERT_TRUE(created.valid());
    // O_NONBLOCK is clear and FD_CLOEXEC is set. The file takes ordinary blocking writes and is
    // closed across exec.
    EXPECT_EQ(::fcntl(created.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(created.get(), F_GETFD) & FD_CLOEXEC, 0);
    // create_new refuses a name that already exists, here the file just created.
    EXPECT_FALSE(open_data_file(root / "new", FileOpen::create_new).valid());
}

TEST(ReplaceFileAtomically, ReplacesTheEntryNeverWhatItLinksTo) {
    ScopedTempDir dir;
    const auto& root = dir.path();
    testing::write_file(root / "outside", "kept");
    std::filesystem::create_symlink(root / "outside", root / "link");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    testing::write_file(root / "file", "a longer earlier content");

    // Each kind of entry ends as a regular file holding "new". The link and the pipe are replaced
    // rather than written through. The longer earlier content of "file" shows that no old tail
    // survives.
    for (const char* name : {"link", "fifo", "file", "missing"}) {
        replace_file_atomically(root / name, "new");
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(root / name)))
            << name;
        EXPECT_EQ(testing::read_file(root / name), "new") << name;
    }
    EXPECT_EQ(testing::read_file(root / "outside"), "kept");
    // No temporary file is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root)) ++entries;
    // outside, link, fifo, file and missing make five entries, so no temporary remains.
    EXPECT_EQ(entries, 5u);
}

TEST(ReplaceFileAtomically, AFolderOfThatNameStaysAndNoTemporaryIsLeft) {
    ScopedTempDir dir;
    std::filesystem::create_directories(dir.path() / "name" / "inner");
    // A non-empty folder is not replaced. The call leaves it and removes its own temporary, so one
    // entry remains.
    replace_file_atomically(dir.path() / "name", "new");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "name"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(ReadWholeFile, AFolderInPlaceOfTheBuildFileGivesNoBuild) {
    ScopedTempDir resources;
    std::filesystem::create_directories(resources.path() / "server" / "build.json");
    // read_build_id reads server/build.json under the resource directory; a folder there gives
    // nullopt.
    EXPECT_EQ(read_build_id(resources.path()), std::nullopt);
}

}  // namespace
}  // namespace quorvane
