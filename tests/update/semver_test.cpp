/*
 * Tests parse_semver, to_string and compare_versions against the Semantic Versioning grammar and
 * order. Valid texts must print back byte for byte and invalid ones must fail. Every pair taken
 * from a sorted list must compare according to its positions, with build metadata used as the
 * final tie break.
 */
#include "update/semver.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(SemVer, ParsesAndPrintsValidVersions) {
    // The list covers the largest 64-bit value as major, hyphens inside identifiers, and build
    // identifiers with leading zeros such as "001", which pre-release identifiers may not have.
    for (const char* text :
         {"0.1.32", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
          "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+21AF26D3----117B344092BD",
          "18446744073709551615.0.0", "1.2.3----RC-SNAPSHOT.12.9.1--.12+788", "1.0.0+001"}) {
        auto version = parse_semver(text);
        ASSERT_TRUE(version) << text;
        EXPECT_EQ(to_string(*version), text);
    }
    auto v = parse_semver("0.1.33-beta.1+build.7");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 0u);
    EXPECT_EQ(v->minor, 1u);
    EXPECT_EQ(v->patch, 33u);
    EXPECT_EQ(v->pre, (std::vector<std::string>{"beta", "1"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"build", "7"}));
}

TEST(SemVer, RejectsInvalidText) {
    // Each of these must fail. The list includes 18446744073709551616 (one above the 64-bit
    // maximum), a pre-release "01", a leading v, surrounding blanks, empty identifiers, and
    // characters other than letters, digits and hyphen.
    for (const char* text : {"",
                             "1",
                             "1.2",
                             "1.2.3.4",
                             "v1.2.3",
                             " 1.2.3",
                             "1.2.3 ",
                             "01.2.3",
                             "1.02.3",
                             "1.2.03",
                             "1.2.3-",
                             "1.2.3+",
                             "1.2.3-01",
                             "1.2.3-a..b",
                             "1.2.3-a_b",
                             "1.2.3+a..b",
                             "-1.2.3",
                             "1.2.-3",
                             "18446744073709551616.0.0",
                             "1.2.3-beta!",
                             "a.b.c",
                             "1..3"}) {
        EXPECT_FALSE(parse_semver(text)) << text;
    }
}

TEST(SemVer, PrecedenceFollowsTheSemanticVersioningOrder) {
    // The list is sorted ascending, so index order is the expected order. "1.0.0+build" sits just
    // above "1.0.0" because compare_versions does rank build metadata.
    const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.0+build",
                             "1.0.1",       "1.1.0",         "2.0.0",
                             "10.0.0"};
    for (std::size_t i = 0; i < std::size(ordered); ++i) {
        for (std::size_t j = 0; j < std::size(ordered); ++j) {
            auto a = *parse_semver(ordered[i]);
            auto b = *parse_semver(ordered[j]);
            int expected = i < j ? -1 : (i > j ? 1 : 0);
            int got = compare_versions(a, b);
            // Only the sign of compare_versions is checked, so any magnitude passes. For example,
            // i=0 and j=7 ("1.0.0-alpha" against "1.0.0") expects -1.
            EXPECT_EQ((got > 0) - (got < 0), expected) << ordered[i] << " vs " << ordered[j];
        }
    }
}

TEST(SemVer, BuildMetadataIsOnlyTheLastTieBreak) {
    auto cmp = [](const char* a, const char* b) {
        int c = compare_versions(*parse_semver(a), *parse_semver(b));
        return (c > 0) - (c < 0);
    };
    EXPECT_EQ(cmp("1.0.0+b", "1.0.0"), 1);
    EXPECT_EQ(cmp("1.0.0+2", "1.0.0+10"), -1);    // numeric by value
    EXPECT_EQ(cmp("1.0.0+2", "1.0.0+a"), -1);     // numeric below alphanumeric
    EXPECT_EQ(cmp("1.0.0+a.1", "1.0.0+a"), 1);    // longer list ranks higher
    EXPECT_EQ(cmp("1.0.0-rc.1+z", "1.0.0"), -1);  // pre-release decides before build
    // "01" and "1" are equal as numbers, yet the two versions still do not compare equal; the
    // first ranks higher.
    EXPECT_EQ(cmp("1.0.0+01", "1.0.0+1"), 1);     // same value, still told apart
    EXPECT_EQ(cmp("1.0.0+b.1", "1.0.0+b.1"), 0);
    EXPECT_TRUE(*parse_semver("0.1.33") > *parse_semver("0.1.32"));
    EXPECT_TRUE(*parse_semver("0.1.32") == *parse_semver("0.1.32"));
}

}  // namespace
}  // namespace quorvane
