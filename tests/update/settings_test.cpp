/*
 * Tests read_update_settings and the install id. Each case runs in its own ScopedDataDir and
 * writes settings.json or install-id there before checking the result, so no case sees another's
 * files. Settings fall back to enabled on the stable channel when the file is missing, not UTF-8
 * JSON, not an object, or over SMALL_FILE_LIMIT. The install id is reused when the file holds an
 * acceptable id; otherwise a generated id replaces it and is written back.
 */
#include "update/settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "common/file_text.h"
#include "support/scoped.h"
#include "update/update_fixtures.h"

namespace quorvane {
namespace {

using testing::read_text;
using testing::ScopedDataDir;
using testing::write_text;

using namespace std::string_literals;

// White space after the text up to `size` bytes in all.
std::string padded(std::string text, std::size_t size) {
    // Pads with spaces to exactly `size` bytes, so the size-limit cases land on the limit and one
    // byte over it.
    text.resize(size, ' ');
    return text;
}

struct SettingsCase {
    const char* name;
    std::optional<std::string> file;  // none: no settings.json
    bool enabled;
    const char* channel;
};

TEST(UpdateSettings, EveryCaseOfTheTable) {
    // Only the JSON literal false disables updates, and only the exact string "beta" selects beta.
    // Strings, zero, null, other letter case and leading blanks all count as the defaults. Any
    // defect in the document, such as a byte-order mark, a cut-off end or bytes after a NUL, drops
    // both settings. The size limit is inclusive.
    const SettingsCase cases[] = {
        {"missing", std::nullopt, true, "stable"},
        {"empty", "", true, "stable"},
        {"not json", "autoUpdate=false", true, "stable"},
        {"byte-order mark", "\xEF\xBB\xBF{\"autoUpdate\":false,\"updateChannel\":\"beta\"}", true,
         "stable"},
        {"array", "[]", true, "stable"},
        {"array with object", "[{\"autoUpdate\":false}]", true, "stable"},
        {"not utf-8", "{\"autoUpdate\":false,\"x\":\"\xFF\"}", true, "stable"},
        {"false", "{\"autoUpdate\":false}", false, "stable"},
        {"true", "{\"autoUpdate\":true}", true, "stable"},
        {"string false", "{\"autoUpdate\":\"false\"}", true, "stable"},
        {"zero", "{\"autoUpdate\":0}", true, "stable"},
        {"null", "{\"autoUpdate\":null}", true, "stable"},
        {"beta", "{\"updateChannel\":\"beta\"}", true, "beta"},
        {"Beta", "{\"updateChannel\":\"Beta\"}", true, "stable"},
        {"blank beta", "{\"updateChannel\":\" beta\"}", true, "stable"},
        {"other name", "{\"updateChannel\":\"nightly\"}", true, "stable"},
        {"beta not a string", "{\"updateChannel\":[\"beta\"]}", true, "stable"},
        {"disabled on beta", "{\"autoUpdate\":false,\"updateChannel\":\"beta\"}", false, "beta"},
        {"other members", "{\"theme\":\"dark\",\"updateChannel\":\"beta\",\"n\":[1,2]}", true,
         "beta"},
        {"partial document", "{\"autoUpdate\":false,\"updateCh", true, "stable"},
        {"last duplicate wins", "{\"autoUpdate\":false,\"autoUpdate\":true}", true, "stable"},
        {"nul and junk after the value", "{\"updateChannel\":\"beta\"}\0junk"s, true, "stable"},
        {"at the size limit", padded("{\"updateChannel\":\"beta\"}", SMALL_FILE_LIMIT), true,
         "beta"},
        {"over the size limit",
         padded("{\"autoUpdate\":false,\"updateChannel\":\"beta\"}", SMALL_FILE_LIMIT + 1), true,
         "stable"},
    };
    for (const auto& c : cases) {
        ScopedDataDir dir;
        if (c.file) {
            // The data directory does not exist yet in a fresh ScopedDataDir, so it is created
            // first; the "missing" row skips both steps.
            std::filesystem::create_directories(dir.data_dir());
            write_text(dir.data_dir() / "settings.json", *c.file);
        }
        auto settings = read_update_settings();
        EXPECT_EQ(settings.enabled, c.enabled) << c.name;
        // When updates are disabled, the channel is not compared, so those rows' channel value is
        // not tested.
        if (c.enabled) {
            EXPECT_EQ(settings.channel, c.channel) << c.name;
        }
    }
}

TEST(UpdateSettings, AChangedFileCountsAtTheNextRead) {
    ScopedDataDir dir;
    std::filesystem::create_directories(dir.data_dir());
    write_text(dir.data_dir() / "settings.json", "{\"updateChannel\":\"beta\"}");
    EXPECT_EQ(read_update_settings().channel, "beta");
    write_text(dir.data_dir() / "settings.json", "{\"autoUpdate\":false}");
    EXPECT_FALSE(read_update_settings().enabled);
}

TEST(InstallId, GeneratedFromTimeAddressAndProcessId) {
    // EPOCH is the tick value the ids treat as 1970, with 100 ns ticks per the comment below. In
    // the first case, 10,000,005 ticks give 1,000,000,500 ns, which is 0x3b9acbf4 in the last
    // group.
    constexpr std::uint64_t EPOCH = 116'444'736'000'000'000ULL;
    // 1 s and 5 ticks after 1970: 1,000,000,500 ns.
    EXPECT_EQ(make_install_id(EPOCH + 10'000'005, 0, 0), "00000000-0000-0000-0000-00003b9acbf4");
    // The process id 0xabcd1234 appears as the second and third groups. In the next case, time
    // bits above 64 change those same groups.
    EXPECT_EQ(make_install_id(EPOCH + 17'000'000'001'234'567ULL, 0x7ffc12345678, 0xabcd1234),
              "00000000-abcd-1234-1797-e3022fb19ac4");
    // Past 2554 the time reaches bits 64 and up.
    EXPECT_EQ(make_install_id(UINT64_MAX, 0, 1), "00000000-0000-0062-5e66-84f4b395ff9c");
    // Before 1970 the time value is 0.
    EXPECT_EQ(make_install_id(EPOCH - 1, UINT64_MAX, UINT32_MAX),
              "00000000-ffff-ffff-ffff-ffffffffffff");
}

// Checks the shape of a generated id: 36 characters, dashes at 8, 13, 18 and 23, lower-case hex
// digits elsewhere, and a first group of eight zeros. Ids accepted from a file need not have this
// shape.
bool looks_generated(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (id[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
        if (!dash && std::isupper(static_cast<unsigned char>(id[i]))) return false;
    }
    return id.substr(0, 8) == "00000000";
}

TEST(InstallId, CreatedInAMissingDataDirectoryWithoutALineEnd) {
    ScopedDataDir dir;
    // The data directory is absent, so creating the id must create it too. The file holds just the
    // id, and a second call returns that same id from the file.
    auto id = get_or_create_install_id();
    EXPECT_TRUE(looks_generated(id)) << id;
    EXPECT_EQ(read_text(dir.data_dir() / "install-id"), id);
    EXPECT_EQ(get_or_create_install_id(), id);
}

TEST(InstallId, GeneratedIdCarriesTheProcessId) {
    ScopedDataDir dir;
    auto id = get_or_create_install_id();
    char expected[9];
    // The process id in eight zero-padded hex digits is expected as the second and third groups
    // joined; for example, pid 4660 gives "00001234".
    std::snprintf(expected, sizeof expected, "%08x", static_cast<unsigned>(::getpid()));
    EXPECT_EQ(id.substr(9, 4) + id.substr(14, 4), expected);
}

struct IdCase {
    const char* name;
    std::string file;
    std::optional<std::string> used;  // none: a new id replaces it
};

TEST(InstallId, AcceptsOrReplacesWhatTheFileHolds) {
    // Surrounding white space, including the Unicode spaces and separators shown, is trimmed
    // before the check. Sixteen characters made only of hex digits or dashes are enough, upper
    // case included. Fifteen characters, an inner blank, a non-hex letter, a leading zero-width
    // space or a non-UTF-8 byte make the file be replaced.
    const IdCase cases[] = {
        {"line end", "0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
        {"crlf and blanks", "  \t0f0f0f0f-0000-1111-2222-333344445555\r\n",
         "0f0f0f0f-0000-1111-2222-333344445555"},
        {"unicode white space", "\u3000\u00A00123456789ABCDEF\u2028\u0085", "0123456789ABCDEF"},
        {"sixteen upper-case digits", "ABCDEF0123456789", "ABCDEF0123456789"},
        {"sixteen dashes", "----------------", "----------------"},
        {"inner blank", "01234567 89abcdef", std::nullopt},
        {"fifteen digits", "0123456789abcde", std::nullopt},
        {"one g", "0123456g-0000-1111-2222-333344445555", std::nullopt},
        {"empty", "", std::nullopt},
        {"not utf-8",
         "\xFF"
         "0123456789abcdef",
         std::nullopt},
        {"zero-width space is not white space", "\u200B0123456789abcdef", std::nullopt},
        {"at the size limit", padded("0123456789abcdef", SMALL_FILE_LIMIT), "0123456789abcdef"},
        {"over the size limit", padded("0123456789abcdef", SMALL_FILE_LIMIT + 1), std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedDataDir dir;
        std::filesystem::create_directories(dir.data_dir());
        auto path = dir.data_dir() / "install-id";
        write_text(path, c.file);
        auto id = get_or_create_install_id();
        if (c.used) {
            EXPECT_EQ(id, *c.used) << c.name;
            // The id is used trimmed, but an accepted file is not rewritten.
            EXPECT_EQ(read_text(path), c.file) << c.name << ": an accepted file is left alone";
        } else {
            EXPECT_TRUE(looks_generated(id)) << c.name << ": " << id;
            EXPECT_EQ(read_text(path), id) << c.name;
        }
    }
}

TEST(InstallId, AnUncreatableDataDirectoryStillGivesAnId) {
    testing::ScopedTempDir temp;
    write_text(temp.path() / "file", "x");
    // APPDATA names a regular file, so the data directory under it cannot be created. An id is
    // still returned, and no Quorvane.AI folder appears.
    testing::ScopedEnv appdata("APPDATA", (temp.path() / "file").string());
    auto id = get_or_create_install_id();
    EXPECT_TRUE(looks_generated(id)) << id;
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "file" / "Quorvane.AI"));
}

}  // namespace
}  // namespace quorvane
