#pragma once

// Small text helpers the update manager needs for files written by other programs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/file_text.h"
#include "common/unicode.h"

namespace quorvane::update_text {

// Well-formed UTF-8: the validator the whole shell uses.
using quorvane::is_valid_utf8;

// One JSON value, strictly: a leading byte-order mark is not JSON. Discarded when invalid.
nlohmann::json parse_strict_json(std::string_view text);

using quorvane::read_whole_file;

}  // namespace quorvane::update_text
