#pragma once

// The release document with which the update server announces a release.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "update/semver.h"

namespace quorvane {

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct ReleaseDocument {
    std::string version_text;  // leading "v" characters dropped
    SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // RFC 3339, as written
    // Present for a per-platform document.
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    // The top-level entry of a document without `platforms`.
    std::optional<PlatformEntry> top_level;
};

// Reads the reply body. Fails with "error decoding response body" when it is not JSON, else
// with the message of the first way in which it is not a release document.
Result<ReleaseDocument> parse_release_document(std::string_view body);

// "<target>-<arch>-<installer kind>" when the kind is known, then "<target>-<arch>".
std::vector<std::string> platform_keys(std::string_view target, std::string_view arch,
                                       std::optional<std::string_view> installer_kind);

// The entry for the first key that has one (any key for a document without `platforms`).
Result<PlatformEntry> choose_platform(const ReleaseDocument& release,
                                      const std::vector<std::string>& keys);

// Ok when `text` is an RFC 3339 date-time; the reason otherwise.
Result<void> check_rfc3339(std::string_view text);

}  // namespace quorvane
