#pragma once

// The one strict JSON reading of the shell, for files and replies written by other programs.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane {

// One JSON value with only space, tab, line feed and carriage return around it. A byte-order
// mark is not whitespace (the JSON library would skip it), no comments are allowed, and nothing
// but that white space may follow the value (a NUL byte included).
std::optional<nlohmann::json> parse_json_text(std::string_view text);

}  // namespace quorvane
