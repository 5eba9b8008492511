#include "common/json_text.h"

namespace quorvane {

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                       /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace quorvane
