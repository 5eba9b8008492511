#include "common/request_file.h"

#include <sys/stat.h>

#include <system_error>

namespace quorvane {

namespace {

// The entry of that name, of any kind (a dangling link too); a failed test counts as absence.
std::optional<RequestEntry> entry_at(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return RequestEntry{info.st_dev, info.st_ino, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

}  // namespace

bool request_is_new(const std::filesystem::path& path, RequestMemo& memo) {
    memo.seen = entry_at(path);
    if (!memo.seen) {
        memo.kept.reset();
        return false;
    }
    if (memo.seen != memo.kept) return true;
    // Acted on already: only the deletion is tried again.
    delete_request(path, memo);
    return false;
}

void delete_request(const std::filesystem::path& path, RequestMemo& memo) {
    std::error_code error;
    std::filesystem::remove(path, error);
    memo.kept = error ? memo.seen : std::nullopt;
}

bool take_request(const std::filesystem::path& path, RequestMemo& memo) {
    if (!request_is_new(path, memo)) return false;
    delete_request(path, memo);
    return true;
}

}  // namespace quorvane
