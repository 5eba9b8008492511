/*
 * Implements the file and PATH helpers declared beside the scoped types.
 */
#include "support/scoped.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quorvane::testing {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // Reads the whole file in binary; a file that cannot be opened gives an empty string.
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Truncates first; a failed open or write is not reported.
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::filesystem::path find_on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "";
    while (!folders.empty()) {
        const auto end = folders.find(':');
        // An empty entry, as in "/usr/bin::/bin", yields the bare program name, which access
        // checks against the working directory.
        const std::filesystem::path candidate =
            std::filesystem::path(folders.substr(0, end)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        // A trailing colon leaves nothing after it, so the loop ends without trying an empty
        // entry.
        if (end == std::string_view::npos) break;
        folders.remove_prefix(end + 1);
    }
    return std::filesystem::path(program);
}

}  // namespace quorvane::testing
