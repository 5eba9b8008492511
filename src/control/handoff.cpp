/*
 * Recognises a hand-off link in a program argument and writes its id to handoff.json. The id must
 * carry the fixed prefix, stay within the byte cap and use only ASCII letters, digits, dash and
 * underscore. That character set is why it can go between quotes without JSON escaping.
 */
#include "control/handoff.h"

#include <algorithm>

#include "app/data_dir.h"
#include "common/file_text.h"
#include "common/unicode.h"

namespace quorvane {

namespace {

constexpr std::string_view kLinkPrefix = "quorvane://handoff/";
constexpr std::string_view kIdPrefix = "pr_";
constexpr std::size_t kMaxIdBytes = 64;

bool is_id_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

}  // namespace

std::optional<std::string> handoff_id(std::string_view argument) {
    std::string_view text = trim_unicode_whitespace(argument);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (!text.starts_with(kLinkPrefix)) return std::nullopt;
    const std::string_view id = text.substr(kLinkPrefix.size());
    if (!id.starts_with(kIdPrefix) || id.size() > kMaxIdBytes) return std::nullopt;
    if (!std::all_of(id.begin(), id.end(), is_id_character)) return std::nullopt;
    return std::string(id);
}

void handle_handoff_links(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        const auto id = handoff_id(argument);
        if (!id) continue;
        create_data_dir();
        replace_file_atomically(data_dir() / "handoff.json", "{\"id\":\"" + *id + "\"}");
        return;
    }
}

}  // namespace quorvane
