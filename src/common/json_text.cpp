#include "common/json_text.h"

namespace quorvane {

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // The JSON library's lexer takes a NUL byte for the end of its input, so whatever follows
    // one would go unseen. No JSON text holds a NUL (inside a string it must be escaped), so a
    // text with one is never exactly one value.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                       /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace quorvane
