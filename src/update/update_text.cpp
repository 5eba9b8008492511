#include "update/update_text.h"

#include <fstream>
#include <sstream>

namespace quorvane::update_text {

nlohmann::json parse_strict_json(std::string_view text) {
    // The parser would skip a byte-order mark silently.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return std::move(content).str();
}

}  // namespace quorvane::update_text
