#pragma once

// Zip archives made with libzip for the installation tests, hostile ones included.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::testing {

struct ZipEntry {
    std::string name;  // written as is, "../" and all
    std::string content;
    bool symlink = false;  // a Unix symbolic link whose target is `content`
    bool directory = false;
    // Written into both of the entry's headers in place of its real uncompressed size, as a
    // damaged or hostile archive would state it.
    std::optional<std::uint32_t> stated_size = std::nullopt;
};

std::vector<std::uint8_t> make_zip(const std::vector<ZipEntry>& entries,
                                   const std::filesystem::path& scratch);

}  // namespace quorvane::testing
