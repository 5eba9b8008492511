#include "common/file_text.h"

#include <fstream>
#include <iterator>

namespace quorvane {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    // A pipe would block the reader; a folder opens as a stream and fails only on reading.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
        return text;
    } catch (const std::exception&) {  // a read error inside the stream buffer
        return std::nullopt;
    }
}

bool entry_present(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace quorvane
