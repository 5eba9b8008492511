/*
 * Turns the update server's JSON reply into a ReleaseDocument and picks the entry to download.
 * parse_release_document reads the version, optional notes and an RFC 3339 `pub_date`, then either
 * a `platforms` map of entries or a single top-level `url` and `signature`. Every failure returns
 * one message, worded through describe and invalid_type. platform_keys lists the keys to try, most
 * specific first, and choose_platform returns the first one the document has.
 */
#include "update/release.h"

#include <nlohmann/json.hpp>

#include "update/update_text.h"
#include "update/url.h"

namespace quorvane {
namespace {

using json = nlohmann::json;

// Names a JSON value for error text. Numbers and strings show their serialized form, so the string
// abc yields `string "abc"` with its quotes, and 5 yields "integer `5`".
std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case json::value_t::string:
            return "string " + value.dump();
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

Error invalid_type(const json& value, std::string_view expected) {
    return make_error("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

// An optional string member: absent and null both count as absent.
Result<std::optional<std::string>> optional_string(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return std::optional<std::string>();
    }
    if (!it->is_string()) {
        return invalid_type(*it, "a string");
    }
    return std::optional<std::string>(it->get<std::string>());
}

// The URL as the request will carry it (non-ASCII bytes percent-encoded).
Result<std::string> checked_url(std::string_view text) {
    auto parsed = parse_url(text);
    if (!parsed) {
        return make_error("invalid value for `url`: " + parsed.error());
    }
    return std::move(parsed->text);
}

// Both members are read before either is required, so a wrong-typed `signature` is reported even
// when `url` is missing. After that, a missing `url` is reported before a missing `signature`, and
// the URL is checked last.
Result<PlatformEntry> parse_entry(const json& value) {
    if (!value.is_object()) {
        return invalid_type(value, "a platform entry with `url` and `signature`");
    }
    auto url = optional_string(value, "url");
    if (!url) return make_error(url.error());
    auto signature = optional_string(value, "signature");
    if (!signature) return make_error(signature.error());
    if (!*url) return make_error("missing field `url`");
    if (!*signature) return make_error("missing field `signature`");
    auto checked = checked_url(**url);
    if (!checked) return make_error(checked.error());
    return PlatformEntry{std::move(*checked), std::move(**signature)};
}

// Reads exactly `n` decimal digits at `pos` into `out`, and fails when the text is too short or
// one of them is not a digit. For "0930" at 0 with n = 4, out goes 0, 9, 93, 930.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// `month` must already be 1 to 12, since it indexes DAYS. February gets 29 in a year divisible by
// 4, unless that year is divisible by 100 and not by 400.
int days_in_month(int year, int month) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

}  // namespace

// Checks fixed positions: the date at 0 to 9, the separator at 10 and the time at 11 to 18. An
// optional fraction follows, then "Z"/"z" or a six-character offset. Each length check precedes
// the index it guards, so a short input fails with the message for the part where it stops.
Result<void> check_rfc3339(std::string_view s) {
    // full-date "T" full-time; "t" and a blank are accepted in place of "T" (RFC 3339, 5.6 note)
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) ||
        s.size() < 8 || s[7] != '-' || !digits(s, 8, 2, day)) {
        return make_error("input is not a full-date (YYYY-MM-DD)");
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
        return make_error("the date is out of range");
    }
    if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) {
        return make_error("expected \"T\" between date and time");
    }
    if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) ||
        s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, second)) {
        return make_error("input is not a partial-time (HH:MM:SS)");
    }
    // 60 is a leap second.
    if (hour > 23 || minute > 59 || second > 60) {
        return make_error("the time is out of range");
    }
    std::size_t pos = 19;
    // The fraction needs at least one digit: ".Z" fails, while a fraction of any length is
    // accepted.
    if (pos < s.size() && s[pos] == '.') {
        std::size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) {
            return make_error("expected digits after the decimal point");
        }
    }
    if (pos >= s.size()) {
        return make_error("a time offset (Z or +HH:MM) is missing");
    }
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        // `pos + 3 >= s.size()` makes sure index pos + 3 exists before it is read. With "+05:30"
        // at pos, oh = 5, om = 30, and pos then moves past all six characters.
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om)) {
            return make_error("the time offset is not of the form +HH:MM");
        }
        if (oh > 23 || om > 59) {
            return make_error("the time offset is out of range");
        }
        pos += 6;
    } else {
        return make_error("a time offset (Z or +HH:MM) is missing");
    }
    if (pos != s.size()) {
        return make_error("trailing input after the date-time");
    }
    return {};
}

Result<ReleaseDocument> parse_release_document(std::string_view body) {
    // Of a member given twice the parser keeps the last value.
    json doc = update_text::parse_strict_json(body);
    if (doc.is_discarded()) {
        return make_error("error decoding response body");
    }
    if (!doc.is_object()) {
        return invalid_type(doc, "a release document");
    }
    ReleaseDocument release;

    // `version` and `name` are two spellings of one field: giving both is reported as a duplicate,
    // and giving neither as missing.
    auto version_it = doc.find("version");
    auto name_it = doc.find("name");
    if (version_it != doc.end() && name_it != doc.end()) {
        return make_error("duplicate field `version`");
    }
    auto given = version_it != doc.end() ? version_it : name_it;
    if (given == doc.end()) {
        return make_error("missing field `version`");
    }
    if (!given->is_string()) {
        return invalid_type(*given, "a semantic version string");
    }
    std::string_view version_text = given->get_ref<const std::string&>();
    // Every leading "v" is dropped, so "vv1.2.3" becomes "1.2.3". version_text and the error
    // message both use this stripped form.
    while (!version_text.empty() && version_text.front() == 'v') {
        version_text.remove_prefix(1);
    }
    auto version = parse_semver(version_text);
    if (!version) {
        return make_error("invalid value for `version`: \"" + std::string(version_text) +
                          "\" is not a semantic version");
    }
    release.version_text = std::string(version_text);
    release.version = std::move(*version);

    auto notes = optional_string(doc, "notes");
    if (!notes) return make_error(notes.error());
    release.notes = std::move(*notes);

    auto pub_date = optional_string(doc, "pub_date");
    if (!pub_date) return make_error(pub_date.error());
    // An absent or null `pub_date` is not checked. A present one must pass check_rfc3339 and is
    // stored as written.
    if (*pub_date) {
        if (auto checked = check_rfc3339(**pub_date); !checked) {
            return make_error("invalid value for `pub_date`: " + checked.error());
        }
    }
    release.pub_date = std::move(*pub_date);

    auto platforms_it = doc.find("platforms");
    // A non-null `platforms` member decides the shape: all its entries are parsed, the top-level
    // `url` and `signature` are never read, and top_level stays empty. The first failing entry
    // ends parsing with its own message, which does not name its key.
    if (platforms_it != doc.end() && !platforms_it->is_null()) {
        if (!platforms_it->is_object()) {
            return invalid_type(*platforms_it, "a map of platform entries");
        }
        std::map<std::string, PlatformEntry> platforms;
        for (auto it = platforms_it->begin(); it != platforms_it->end(); ++it) {
            auto entry = parse_entry(it.value());
            if (!entry) return make_error(entry.error());
            platforms.emplace(it.key(), std::move(*entry));
        }
        release.platforms = std::move(platforms);
        return release;
    }

    // Without `platforms`, or with it null, the document must carry one top-level entry, and its
    // messages differ from parse_entry's.
    auto url = optional_string(doc, "url");
    if (!url) return make_error(url.error());
    auto signature = optional_string(doc, "signature");
    if (!signature) return make_error(signature.error());
    if (!*url) {
        return make_error("the `url` field was not set on the updater response");
    }
    if (!*signature) {
        return make_error("the `signature` field was not set on the updater response");
    }
    auto checked = checked_url(**url);
    if (!checked) return make_error(checked.error());
    release.top_level = PlatformEntry{std::move(*checked), std::move(**signature)};
    return release;
}

// For target "linux", arch "x86_64" and kind "appimage" the keys are "linux-x86_64-appimage", then
// "linux-x86_64". Without a kind, only the second is returned.
std::vector<std::string> platform_keys(std::string_view target, std::string_view arch,
                                       std::optional<std::string_view> installer_kind) {
    std::string base = std::string(target) + "-" + std::string(arch);
    std::vector<std::string> keys;
    if (installer_kind) {
        keys.push_back(base + "-" + std::string(*installer_kind));
    }
    keys.push_back(base);
    return keys;
}

Result<PlatformEntry> choose_platform(const ReleaseDocument& release,
                                      const std::vector<std::string>& keys) {
    // parse_release_document sets either platforms or top_level, so here top_level is present and
    // is returned for any keys, even none.
    if (!release.platforms) {
        return *release.top_level;
    }
    for (const auto& key : keys) {
        if (auto it = release.platforms->find(key); it != release.platforms->end()) {
            return it->second;
        }
    }
    // The error quotes every key tried: keys a-b-c and a-b give ["a-b-c", "a-b"], and an empty
    // list gives [].
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        list += (i ? ", \"" : "\"") + keys[i] + "\"";
    }
    list += "]";
    return make_error("None of the fallback platforms `" + list +
                      "` were found in the response `platforms` object");
}

}  // namespace quorvane
