#pragma once

// Unicode helpers on UTF-8 text.

#include <string_view>

namespace quorvane {

// Removes leading and trailing characters with the White_Space property. Bytes that are not
// valid UTF-8 are not white space.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quorvane
