/*
 * Tests the release-document parser, the platform-key list, the platform chooser and the RFC 3339
 * check used for pub_date. Each test feeds parse_release_document a JSON text and checks either
 * the parsed fields or the exact error string, because the error strings are compared word for
 * word. KEYS is built once for a Windows x86_64 NSIS shell and is the key list passed to
 * choose_platform, so its order decides which platform entry wins.
 */
#include "update/release.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorvane {
namespace {

// Order matters here: the installer-specific key comes before the plain os-arch key, and
// choose_platform tries the keys in this order.
const std::vector<std::string> KEYS = platform_keys("windows", "x86_64", "nsis");

TEST(ReleaseDocument, PlatformKeysForThisShell) {
    EXPECT_EQ(KEYS, (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
    // Without an installer kind, the list shrinks to the single os-arch key.
    EXPECT_EQ(platform_keys("windows", "x86_64", std::nullopt),
              (std::vector<std::string>{"windows-x86_64"}));
}

TEST(ReleaseDocument, AMemberGivenTwiceCountsWithItsLastValue) {
    // Repeated members do not fail here, and version, notes and url each keep their later value.
    // Giving both version and name is different: the invalid-document table rejects that pair as a
    // duplicate field.
    auto release = parse_release_document(
        R"({"version":"0.1.30","notes":"a","version":"0.1.33","notes":"b",
            "url":"https://x/1","signature":"s","url":"https://x/2"})");
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version_text, "0.1.33");
    EXPECT_EQ(release->notes, "b");
    EXPECT_EQ(release->top_level->url, "https://x/2");
}

TEST(ReleaseDocument, NonAsciiInAUrlIsPercentEncoded) {
    struct Case {
        const char* written;
        const char* url;
    };
    // Each written URL is checked in both places a URL may appear, the top level and a platforms
    // entry, and both must give the same result. An existing %XX sequence stays as it is instead
    // of being encoded again, and plain ASCII passes through unchanged.
    const Case cases[] = {
        {"https://x/inst\xC3\xA4llare.exe", "https://x/inst%C3%A4llare.exe"},
        {"https://x/a?n=\xC3\xA5&m=1#\xC3\xA9", "https://x/a?n=%C3%A5&m=1#%C3%A9"},
        {"https://x/%C3%A4/\xC3\xA4", "https://x/%C3%A4/%C3%A4"},
        {"https://x/plain?q=1", "https://x/plain?q=1"},
        // The host keeps its letters; the client turns it into its ASCII form.
        {"https://b\xC3\xA4r.example/\xC3\xA4", "https://b\xC3\xA4r.example/%C3%A4"},
    };
    for (const auto& c : cases) {
        auto top = parse_release_document(
            nlohmann::json{{"version", "0.1.33"}, {"url", c.written}, {"signature", "s"}}.dump());
        ASSERT_TRUE(top) << c.written << ": " << top.error();
        EXPECT_EQ(top->top_level->url, c.url);
        auto per_platform = parse_release_document(nlohmann::json{
            {"version", "0.1.33"},
            {"platforms", {{"windows-x86_64", {{"url", c.written}, {"signature", "s"}}}}}}
                                                       .dump());
        ASSERT_TRUE(per_platform) << c.written << ": " << per_platform.error();
        EXPECT_EQ(per_platform->platforms->at("windows-x86_64").url, c.url);
    }
}

TEST(ReleaseDocument, VersionOrName) {
    // The name member stands in for version when version is absent. Both leading v letters of
    // "vv0.2.0" are gone from version_text, and the parsed version prints as the same "0.2.0".
    auto by_name =
        parse_release_document(R"({"name":"vv0.2.0","url":"https://x/","signature":"s"})");
    ASSERT_TRUE(by_name) << by_name.error();
    EXPECT_EQ(by_name->version_text, "0.2.0");
    EXPECT_EQ(to_string(by_name->version), "0.2.0");
}

TEST(ReleaseDocument, ChoosesTheFirstPlatformKeyThatHasAnEntry) {
    // The -nsis entry is chosen even though it is written second, because the key order in KEYS
    // decides, not the order of members in the document.
    auto both = parse_release_document(R"({"version":"0.1.33","platforms":{
        "windows-x86_64":{"url":"https://x/plain","signature":"p"},
        "windows-x86_64-nsis":{"url":"https://x/nsis","signature":"n"}}})");
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(choose_platform(*both, KEYS)->url, "https://x/nsis");

    auto second =
        parse_release_document(R"({"version":"0.1.33","url":"https://top/","signature":"t",
        "platforms":{"windows-x86_64":{"url":"https://x/plain","signature":"p"}}})");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(choose_platform(*second, KEYS)->signature, "p");

    auto top =
        parse_release_document(R"({"version":"0.1.33","url":"https://top/","signature":"t"})");
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(choose_platform(*top, KEYS)->url, "https://top/");

    // With only an -msi entry, no key in KEYS matches and the top level has no url, so
    // choose_platform returns an error that names every key it tried.
    auto msi = parse_release_document(R"({"version":"0.1.33","platforms":{
        "windows-x86_64-msi":{"url":"https://x/msi","signature":"m"}}})");
    ASSERT_TRUE(msi) << msi.error();
    auto chosen = choose_platform(*msi, KEYS);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(),
              "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were "
              "found in the response `platforms` object");
}

TEST(ReleaseDocument, InvalidDocumentsAndTheirMessages) {
    struct Case {
        const char* body;
        const char* message;
    };
    // Bodies that are not valid JSON all give the same generic decoding message. This includes a
    // body that starts with a byte-order mark, one that is cut short, and one that holds a byte
    // that is not UTF-8. Only well-formed JSON reaches the field-specific messages further down.
    const Case cases[] = {
        {"", "error decoding response body"},
        {"<html>", "error decoding response body"},
        {"\xEF\xBB\xBF{\"version\":\"0.1.33\",\"url\":\"https://x/\",\"signature\":\"s\"}",
         "error decoding response body"},
        {"{\"version\":\"0.1.33\"", "error decoding response body"},
        {"{\"version\":\"0.1.33\",\"notes\":\"\xFF\"}", "error decoding response body"},
        {"[]", "invalid type: sequence, expected a release document"},
        {"{}", "missing field `version`"},
        {R"({"version":"0.1.33","name":"0.1.33","url":"https://x/","signature":"s"})",
         "duplicate field `version`"},
        {R"({"version":33,"url":"https://x/","signature":"s"})",
         "invalid type: integer `33`, expected a semantic version string"},
        {R"({"version":"0.1","url":"https://x/","signature":"s"})",
         "invalid value for `version`: \"0.1\" is not a semantic version"},
        {R"({"version":"0.1.33","notes":5,"url":"https://x/","signature":"s"})",
         "invalid type: integer `5`, expected a string"},
        {R"({"version":"0.1.33","pub_date":"yesterday","url":"https://x/","signature":"s"})",
         "invalid value for `pub_date`: input is not a full-date (YYYY-MM-DD)"},
        {R"({"version":"0.1.33","pub_date":"2024-02-30T10:00:00Z","url":"https://x/","signature":"s"})",
         "invalid value for `pub_date`: the date is out of range"},
        {R"({"version":"0.1.33","pub_date":"2024-01-01T10:00:00","url":"https://x/","signature":"s"})",
         "invalid value for `pub_date`: a time offset (Z or +HH:MM) is missing"},
        {R"({"version":"0.1.33","signature":"s"})",
         "the `url` field was not set on the updater response"},
        {R"({"version":"0.1.33","url":"https://x/"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version":"0.1.33","url":"https://x/","signature":true})",
         "invalid type: boolean `true`, expected a string"},
        {R"({"version":"0.1.33","platforms":[]})",
         "invalid type: sequence, expected a map of platform entries"},
        {R"({"version":"0.1.33","platforms":{"windows-x86_64":{"url":"https://x/"}}})",
         "missing field `signature`"},
        {R"({"version":"0.1.33","platforms":{"windows-x86_64":{"signature":"s"}}})",
         "missing field `url`"},
    };
    for (const auto& c : cases) {
        auto release = parse_release_document(c.body);
        ASSERT_FALSE(release) << c.body;
        EXPECT_EQ(release.error(), c.message) << c.body;
    }
    // Only the prefix is checked for a relative url, so the wording after the colon is free to
    // change.
    auto relative = parse_release_document(R"({"version":"0.1.33","url":"/x","signature":"s"})");
    ASSERT_FALSE(relative);
    EXPECT_TRUE(relative.error().starts_with("invalid value for `url`: ")) << relative.error();
}

TEST(ReleaseDocument, Rfc3339DateTimes) {
    // Accepted forms include a leap second (60) on 29 February of a leap year, lower-case t and z,
    // a space in place of T, and fractions of one to nine digits.
    for (const char* ok :
         {"2024-01-01T00:00:00Z", "2024-02-29T23:59:60z", "2024-06-30 12:00:00+02:00",
          "2024-06-30t12:00:00.123456789-05:30", "2020-11-11T11:11:11.1+00:00"}) {
        EXPECT_TRUE(check_rfc3339(ok)) << ok;
    }
    // Rejected forms: 29 February in a non-leap year, month 13, hour 24, a dot with no digits
    // after it, an offset without its colon, a date alone, trailing white space and a two-digit
    // year.
    for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
                            "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0200", "2024-01-01",
                            "2024-01-01T00:00:00Z ", "24-01-01T00:00:00Z"}) {
        EXPECT_FALSE(check_rfc3339(bad)) << bad;
    }
    auto release = parse_release_document(
        R"({"version":"0.1.33","pub_date":"2024-05-01T12:00:00Z","url":"https://x/","signature":"s"})");
    ASSERT_TRUE(release);
    // Once the check passes, pub_date keeps the text exactly as written.
    EXPECT_EQ(release->pub_date, "2024-05-01T12:00:00Z");
}

}  // namespace
}  // namespace quorvane
