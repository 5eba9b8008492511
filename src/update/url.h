#pragma once

// Absolute URLs for the updater: parsing, and the endpoint's placeholders.

#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane {

struct Url {
    std::string text;    // as the URL parser normalised it
    std::string scheme;  // lower case
};

// An absolute URL, or the URL parser's message.
Result<Url> parse_url(std::string_view text);

// Percent-encodes every byte outside the unreserved set and "+".
std::string percent_encode(std::string_view text);

// Replaces `{{name}}` by `value` in its written form and with each brace percent-encoded
// (%7B / %7D, either case).
std::string replace_placeholder(std::string text, std::string_view name, std::string_view value);

}  // namespace quorvane
