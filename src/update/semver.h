#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// A semantic version (semver.org 2.0.0): numbers, pre-release and build identifiers.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;
    std::vector<std::string> build;
};

// Strict semantic-version text: no leading "v", no surrounding white space, no leading zeros in
// numeric parts, numbers that fit 64 bits.
std::optional<SemVer> parse_semver(std::string_view text);

std::string to_string(const SemVer& version);

// Negative, zero or positive. Precedence first (numbers, then pre-release); build metadata only
// as the last tie-break: none ranks below some, identifiers compared like pre-release ones.
int compare_versions(const SemVer& a, const SemVer& b);

inline bool operator==(const SemVer& a, const SemVer& b) {
    return compare_versions(a, b) == 0;
}
inline std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    return compare_versions(a, b) <=> 0;
}

}  // namespace quorvane
