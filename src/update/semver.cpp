/*
 * Parses semantic-version text into SemVer, prints it back and orders two versions. parse_semver
 * splits off build metadata at the first "+", then pre-release at the first "-", then reads
 * exactly three dot-separated numbers. compare_versions compares the numbers first, then the
 * pre-release lists and then the build lists through compare_lists and compare_identifier.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

namespace quorvane {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), is_digit);
}

// Rejects empty text, non-digits and leading zeros: "0" passes, "01" does not. from_chars fails
// above 2^64 − 1, so "18446744073709551616" gives nothing.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

// Dot-separated identifiers; numeric ones in a pre-release part may not have leading zeros.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
    std::vector<std::string> out;
    while (true) {
        auto dot = s.find('.');
        auto part = s.substr(0, dot);
        // Empty parts fail, so "1.2.3-" and "rc..1" are rejected. Only ASCII letters, digits and
        // "-" are allowed.
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_ident_char)) {
            return std::nullopt;
        }
        // Only pre-release numerics are checked for leading zeros: "-01" fails, but "+01" is kept.
        if (pre_release && all_digits(part) && part.size() > 1 && part[0] == '0') {
            return std::nullopt;
        }
        out.emplace_back(part);
        if (dot == std::string_view::npos) {
            break;
        }
        s.remove_prefix(dot + 1);
    }
    return out;
}

// Returns -1, 0 or 1. All-digit identifiers rank below any identifier with a letter or "-". Other
// pairs compare by bytes, so "Z" < "a" and "rc10" < "rc9".
int compare_identifier(const std::string& a, const std::string& b) {
    bool an = all_digits(a);
    bool bn = all_digits(b);
    if (an && bn) {
        // Numeric by value; without leading zeros the longer text is the larger number, and
        // build identifiers (which may have them) are compared after stripping them.
        auto strip = [](std::string_view s) {
            // An all-zero identifier strips to empty, so "0" and "00" tie on value, and the length
            // rule below puts "0" first. Likewise "7" < "007".
            auto first = s.find_first_not_of('0');
            return first == std::string_view::npos ? std::string_view() : s.substr(first);
        };
        auto sa = strip(a);
        auto sb = strip(b);
        if (sa.size() != sb.size()) {
            return sa.size() < sb.size() ? -1 : 1;
        }
        int c = sa.compare(sb);
        if (c == 0 && a.size() != b.size()) {
            // Same value, different leading zeros: keep the order total.
            return a.size() < b.size() ? -1 : 1;
        }
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (an != bn) {
        return an ? -1 : 1;
    }
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// When one list is a prefix of the other, the shorter list ranks lower: ["alpha"] < ["alpha",
// "1"].
int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (int c = compare_identifier(a[i], b[i]); c != 0) {
            return c;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

int compare_numbers(std::uint64_t a, std::uint64_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += '.';
        }
        out += parts[i];
    }
    return out;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // Splitting at "+" first lets build metadata contain "-". "1.2.3-rc-1+b.2" gives build ["b",
    // "2"], pre ["rc-1"], and then 1, 2, 3.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), false);
        if (!build) {
            return std::nullopt;
        }
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = parse_identifiers(text.substr(dash + 1), true);
        if (!pre) {
            return std::nullopt;
        }
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) {
            return std::nullopt;
        }
        auto number = parse_number(text.substr(0, dot));
        if (!number) {
            return std::nullopt;
        }
        *fields[i] = *number;
        text = i < 2 ? text.substr(dot + 1) : std::string_view();
    }
    return v;
}

// For a SemVer from parse_semver this reproduces the parsed text, since numbers have no leading
// zeros and identifiers are kept as written.
std::string to_string(const SemVer& version) {
    std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                      std::to_string(version.patch);
    if (!version.pre.empty()) {
        out += "-" + join(version.pre);
    }
    if (!version.build.empty()) {
        out += "+" + join(version.build);
    }
    return out;
}

int compare_versions(const SemVer& a, const SemVer& b) {
    if (int c = compare_numbers(a.major, b.major); c != 0) {
        return c;
    }
    if (int c = compare_numbers(a.minor, b.minor); c != 0) {
        return c;
    }
    if (int c = compare_numbers(a.patch, b.patch); c != 0) {
        return c;
    }
    // A release ranks above any of its pre-releases.
    if (a.pre.empty() != b.pre.empty()) {
        return a.pre.empty() ? 1 : -1;
    }
    if (int c = compare_lists(a.pre, b.pre); c != 0) {
        return c;
    }
    // Build metadata: none ranks below some.
    if (a.build.empty() != b.build.empty()) {
        return a.build.empty() ? -1 : 1;
    }
    return compare_lists(a.build, b.build);
}

}  // namespace quorvane
