// The UTF-8 validator and White_Space trim that the supervisor and the update manager share.

#include "common/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

// Each case trims White_Space from both ends and leaves the rest as it was, interior spaces and
// invalid bytes included; invalid sequences are never trimmed, so in "overlong space between
// spaces" only the plain spaces around the invalid pair go.
TEST(TrimUnicodeWhitespace, Table) {
    struct Case {
        const char* name;
        std::string text, expected;
    } cases[] = {
        {"empty", "", ""},
        {"only white space", " \t\n\x0B\x0C\r", ""},
        {"ascii around", " \t x y \r\n", "x y"},
        {"next line and no-break space", "\xC2\x85x\xC2\xA0", "x"},
        {"ogham space mark", "\xE1\x9A\x80x\xE1\x9A\x80", "x"},
        {"en quad to hair space", "\xE2\x80\x80\xE2\x80\x8Ax", "x"},
        {"line and paragraph separators", "x\xE2\x80\xA8\xE2\x80\xA9", "x"},
        {"narrow no-break, medium math, ideographic", "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80x", "x"},
        {"zero-width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        {"byte-order mark is not white space", "\xEF\xBB\xBF x", "\xEF\xBB\xBF x"},
        {"U+80240 keeps its four bytes", " \xF2\x80\x89\x80 ", "\xF2\x80\x89\x80"},
        {"U+80240 at the end", "x\xF2\x80\x89\x80\xE3\x80\x80", "x\xF2\x80\x89\x80"},
        {"U+80240 at the start", "\xE3\x80\x80\xF2\x80\x89\x80x", "\xF2\x80\x89\x80x"},
        {"emoji", "\t\xF0\x9F\x98\x80\n", "\xF0\x9F\x98\x80"},
        {"U+10FFFF", " \xF4\x8F\xBF\xBF ", "\xF4\x8F\xBF\xBF"},
        {"overlong space c0 a0", "\xC0\xA0", "\xC0\xA0"},
        {"overlong space between spaces", " \xC0\xA0 ", "\xC0\xA0"},
        {"overlong c1", "\xC1\xA0", "\xC1\xA0"},
        {"overlong three bytes", "\xE0\x80\xA0", "\xE0\x80\xA0"},
        {"overlong four bytes", "\xF0\x80\x80\xA0", "\xF0\x80\x80\xA0"},
        {"lead byte f5", "\xF5\x80\x80\xA0", "\xF5\x80\x80\xA0"},
        {"byte ff", " \xFF ", "\xFF"},
        {"surrogate", "\xED\xA0\x80 ", "\xED\xA0\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80 ", "\xF4\x90\x80\x80"},
        {"lone continuation a0", "x\xA0", "x\xA0"},
        {"four continuation bytes", "\x80\x80\x80\x80", "\x80\x80\x80\x80"},
        {"truncated ideographic space", "\xE3\x80", "\xE3\x80"},
        {"truncated after a space", "\xE3\x80 ", "\xE3\x80"},
    };
    for (const auto& c : cases) {
        // The case name goes with any failure, since one TEST runs the whole table.
        EXPECT_EQ(trim_unicode_whitespace(c.text), c.expected) << c.name;
    }
}

// The repair cases set how many replacement characters a bad sequence gives: each byte of an
// overlong, surrogate or above-range sequence gets its own, as "overlong e0" gives three for three
// bytes, while a prefix that was valid so far and then stops, as in "truncated three bytes: one
// subpart", gives one for the whole prefix.
TEST(Utf8, ValidityAndRepair) {
    // The UTF-8 encoding of the replacement character U+FFFD, from which the repaired strings are
    // built.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
        std::string repaired;
    } cases[] = {
        {"ascii", "abc", true, "abc"},
        {"two, three and four bytes", "\xC3\xA5\xE2\x80\x93\xF2\x80\x89\x80", true,
         "\xC3\xA5\xE2\x80\x93\xF2\x80\x89\x80"},
        {"smallest and largest", std::string("\0", 1) + "\xF4\x8F\xBF\xBF", true,
         std::string("\0", 1) + "\xF4\x8F\xBF\xBF"},
        {"c0 a0", "\xC0\xA0", false, fffd + fffd},
        {"c1 bf", "\xC1\xBF", false, fffd + fffd},
        {"overlong e0", "\xE0\x9F\xBF", false, fffd + fffd + fffd},
        {"overlong f0", "\xF0\x8F\xBF\xBF", false, fffd + fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
        {"f5", "\xF5", false, fffd},
        {"ff",
         "a\xFF"
         "b",
         false, "a" + fffd + "b"},
        {"truncated three bytes: one subpart", "\xE2\x80", false, fffd},
        {"truncated four bytes: one subpart", "\xF2\x80\x89x", false, fffd + "x"},
        {"lone continuation", "\x80", false, fffd},
    };
    for (const auto& c : cases) {
        // Valid input must also come back unchanged from utf8_lossy, as the first three cases
        // require.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
        EXPECT_EQ(utf8_lossy(c.bytes), c.repaired) << c.name;
    }
}

}  // namespace
}  // namespace quorvane
