#pragma once

// JSON and escaping helpers for the texts the supervisor reads from outside: build.json and
// the probe's reply. UTF-8 itself is checked by common/unicode.h.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_text.h"

#include "common/unicode.h"

namespace quorvane {

// The text with backslash, double quote, \t \r \n \0 escaped and every non-printable
// character or combining mark written as \u{hex}. The input must be valid UTF-8.
std::string escape_debug(std::string_view text);

}  // namespace quorvane
