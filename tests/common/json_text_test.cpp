/*
 * Checks that parse_json_text accepts exactly one JSON value with only space, tab, CR or LF around
 * it. It must reject a raw NUL inside or after the value, trailing bytes, a form feed, a second
 * value, a comment, a byte-order mark or empty input.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

using namespace std::string_literals;

TEST(JsonText, ExactlyOneValueWithOnlyWhiteSpaceAround) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"at":1})", true},
        {" \t\r\n{\"at\":1} \t\r\n", true},
        {"{\"at\":1}\0junk"s, false},
        {"{\"at\":1}\0"s, false},
        {"{\"at\":1} \0 "s, false},
        {"\0{\"at\":1}"s, false},
        {"{\"a\":\"x\0y\"}"s, false},
        {"{\"a\":\"x\\u0000y\"}", true},  // an escaped NUL is a character of the string
        {"{\"at\":1}x", false},
        {"{\"at\":1}\xFF", false},
        {"{\"at\":1}\f", false},
        {"{\"at\":1} {}", false},
        {"{\"at\":1}//", false},
        {"\xEF\xBB\xBF{}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_json_text(c.text).has_value(), c.accepted)
            << ::testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace quorvane
