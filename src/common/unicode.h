#pragma once

// UTF-8 decoding, validation and repair, and the Unicode White_Space trim, on byte strings.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

struct DecodedChar {
    char32_t code_point = 0;
    // Bytes used; for an invalid sequence the length of its maximal subpart (at least 1).
    std::size_t length = 1;
    bool valid = false;
};

// The character that starts at `at` (which must be inside `bytes`). Well-formed UTF-8 only: no
// overlong forms (C0, C1, E0 80–9F, F0 80–8F), no surrogates, nothing above U+10FFFF (F4 90 on,
// F5–FF).
DecodedChar decode_utf8(std::string_view bytes, std::size_t at);

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences replaced by U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

// Removes leading and trailing characters with the White_Space property. Bytes that are not
// valid UTF-8 are never white space and end the trim on their side.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quorvane
