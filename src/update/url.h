#pragma once

// Absolute URLs for the updater: parsing, and the endpoint's placeholders.

#include <span>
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

struct Placeholder {
    std::string_view name;
    std::string_view value;
};

// Replaces every `{{name}}` by its value, in its written form and with each brace
// percent-encoded (%7B / %7D, either case), in one pass: inserted values are never scanned.
std::string replace_placeholders(std::string_view text, std::span<const Placeholder> placeholders);

}  // namespace quorvane
