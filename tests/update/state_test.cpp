/*
 * Tests write_update_state and the record builders passed to it. Each case writes one record into
 * a fresh ScopedDataDir and compares the bytes of update-state.json, so key order, escaping and
 * the lack of spaces all matter. A CheckStamp carries the current version, channel and check time,
 * which most records copy in. The installing and installation-error records carry only version
 * and, for the error record, error.
 */
#include "update/state.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scoped.h"
#include "update/update_fixtures.h"

namespace quorvane {
namespace {

using testing::read_text;
using testing::ScopedDataDir;

// The number is the checked_at value, as the expected texts show.
const CheckStamp STABLE{"0.1.32", "stable", 1700000000};
const CheckStamp BETA{"0.1.32", "beta", 1700000000};

TEST(UpdateState, EveryRecordHasItsMembersInByteOrder) {
    struct Case {
        nlohmann::json record;
        const char* text;
    };
    // Keys come out sorted by bytes, so checked_at comes before current and downloaded before
    // status. A missing total is written as null, and the largest 64-bit download count is printed
    // in full.
    const Case cases[] = {
        {disabled_record("0.1.32"), R"({"current":"0.1.32","status":"disabled"})"},
        {checking_record(STABLE),
         R"({"channel":"stable","checked_at":1700000000,"current":"0.1.32","status":"checking"})"},
        {up_to_date_record(BETA),
         R"({"channel":"beta","checked_at":1700000000,"current":"0.1.32","status":"up_to_date"})"},
        {check_failure_record(STABLE, "Could not fetch a valid release JSON from the remote"),
         R"({"channel":"stable","checked_at":1700000000,"current":"0.1.32","error":"Could not fetch a valid release JSON from the remote","status":"error"})"},
        {download_start_record(STABLE, "0.1.33"),
         R"({"channel":"stable","checked_at":1700000000,"current":"0.1.32","downloaded":0,"status":"downloading","version":"0.1.33"})"},
        {progress_record(STABLE, "0.1.33", 1048576, 5242880),
         R"({"channel":"stable","checked_at":1700000000,"current":"0.1.32","downloaded":1048576,"status":"downloading","total":5242880,"version":"0.1.33"})"},
        {progress_record(STABLE, "0.1.33", 18446744073709551615ULL, std::nullopt),
         R"({"channel":"stable","checked_at":1700000000,"current":"0.1.32","downloaded":18446744073709551615,"status":"downloading","total":null,"version":"0.1.33"})"},
        {ready_record(BETA, "0.1.33", ""),
         R"({"channel":"beta","checked_at":1700000000,"current":"0.1.32","notes":"","status":"ready","version":"0.1.33"})"},
        {download_failure_record(STABLE, "0.1.33", "The signature verification failed"),
         R"({"channel":"stable","checked_at":1700000000,"current":"0.1.32","error":"The signature verification failed","status":"error","version":"0.1.33"})"},
        {installing_record("0.1.33"), R"({"status":"installing","version":"0.1.33"})"},
        {installation_error_record("0.1.33", "invalid updater binary format"),
         R"({"error":"invalid updater binary format","status":"error","version":"0.1.33"})"},
    };
    for (const auto& c : cases) {
        ScopedDataDir dir;
        write_update_state(c.record);
        EXPECT_EQ(read_text(dir.data_dir() / "update-state.json"), c.text);
    }
}

TEST(UpdateState, EscapesOnlyWhatJsonRequires) {
    ScopedDataDir dir;
    write_update_state(check_failure_record(
        STABLE,
        "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were "
        "found in the response `platforms` object"));
    auto text = read_text(dir.data_dir() / "update-state.json");
    EXPECT_EQ(
        text,
        R"({"channel":"stable","checked_at":1700000000,"current":"0.1.32","error":"None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the response `platforms` object","status":"error"})");
    // Parsed back, the error string matches the input. From index 31, just after "None of the
    // fallback platforms ", the next 25 characters are the backtick, the bracket, and the first
    // quoted key with its comma and space.
    EXPECT_EQ(nlohmann::json::parse(text)["error"].get<std::string>().substr(31, 25),
              "`[\"windows-x86_64-nsis\", ");

    write_update_state(
        ready_record(BETA, "0.1.33", "Rad ett\nRad två\r\n– back\\slash\t\x01\x1f\x7f/ … é"));
    EXPECT_EQ(read_text(dir.data_dir() / "update-state.json"),
              "{\"channel\":\"beta\",\"checked_at\":1700000000,\"current\":\"0.1.32\",\"notes\":"
              "\"Rad ett\\nRad två\\r\\n– back\\\\slash\\t\\u0001\\u001f\x7f/ … é\","
              "\"status\":\"ready\",\"version\":\"0.1.33\"}");
}

TEST(UpdateState, InvalidUtf8NeverStopsTheWrite) {
    ScopedDataDir dir;
    // A byte that is not valid UTF-8 becomes the replacement character's bytes EF BF BD instead of
    // failing the write, and the output stays valid JSON.
    write_update_state(check_failure_record(STABLE, "bad \xFF byte"));
    auto text = read_text(dir.data_dir() / "update-state.json");
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    EXPECT_NE(text.find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

TEST(UpdateState, CreatesTheDirectoryAndLeavesNoTemporaryFile) {
    ScopedDataDir dir;
    ASSERT_FALSE(std::filesystem::exists(dir.data_dir()));
    // The second write replaces the first. Exactly one directory entry afterwards shows that no
    // temporary file is left behind.
    write_update_state(disabled_record("0.1.32"));
    write_update_state(installing_record("0.1.33"));
    EXPECT_EQ(read_text(dir.data_dir() / "update-state.json"),
              R"({"status":"installing","version":"0.1.33"})");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.data_dir())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(UpdateState, AnUnwritableDirectoryIsIgnored) {
    testing::ScopedTempDir temp;
    testing::write_file(temp.path() / "file", "x");
    // APPDATA names a regular file, so no data directory can exist under it. The call returns
    // without throwing, and the file keeps its content.
    testing::ScopedEnv appdata("APPDATA", (temp.path() / "file").string());
    write_update_state(disabled_record("0.1.32"));  // must simply return
    EXPECT_EQ(read_text(temp.path() / "file"), "x");
}

}  // namespace
}  // namespace quorvane
