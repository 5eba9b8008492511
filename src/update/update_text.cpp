/*
 * Maps a failed parse by the shared parser to nlohmann's discarded value, which is_discarded()
 * reports.
 */
#include "update/update_text.h"

#include "common/json_text.h"

namespace quorvane::update_text {

nlohmann::json parse_strict_json(std::string_view text) {
    return parse_json_text(text).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
}

}  // namespace quorvane::update_text
