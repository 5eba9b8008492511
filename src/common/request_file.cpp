#include "common/request_file.h"

#include <system_error>

#include "common/file_text.h"

namespace quorvane {

bool request_is_new(const std::filesystem::path& path, bool& kept) {
    if (!entry_present(path)) {
        kept = false;
        return false;
    }
    if (!kept) return true;
    // Acted on already: only the deletion is tried again.
    delete_request(path, kept);
    return false;
}

void delete_request(const std::filesystem::path& path, bool& kept) {
    std::error_code error;
    std::filesystem::remove(path, error);
    kept = static_cast<bool>(error);
}

bool take_request(const std::filesystem::path& path, bool& kept) {
    if (!request_is_new(path, kept)) return false;
    delete_request(path, kept);
    return true;
}

}  // namespace quorvane
