#include "app/data_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/file_text.h"

namespace quorvane {

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kTicksAt1970 = 116'444'736'000'000'000;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

constexpr std::string_view kFolderName = "Quorvane.AI";

// A path under a file that is no directory: every open and mkdir below it fails, so the shell
// runs as it does when the folder cannot be created.
constexpr std::string_view kUnusableDir = "/dev/null/Quorvane.AI";

std::filesystem::path temp_dir() {
    std::error_code error;
    auto path = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : path;
}

// An absolute path from the environment; relative or empty values are not usable.
std::optional<std::filesystem::path> absolute_from_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> user_data_home() {
    if (auto xdg = absolute_from_env("XDG_DATA_HOME")) return xdg;
    if (auto home = absolute_from_env("HOME")) return *home / ".local" / "share";
    return std::nullopt;
}

// A folder that another user made, or a link in place of the folder, must not receive this
// user's files: in the shared temporary directory anyone may plant one, and elsewhere a link
// would send every file of the folder to wherever it points.
bool foreign_or_link(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;  // missing: ours once created
    return S_ISLNK(info.st_mode) || info.st_uid != ::geteuid();
}

struct DataFolder {
    std::filesystem::path path;
    bool shared = false;  // in the temporary directory that every user writes to
};

DataFolder candidate_folder() {
    if (const char* appdata = std::getenv("APPDATA")) {
        return {std::filesystem::path(appdata) / kFolderName};
    }
    if (auto base = user_data_home()) return {*base / kFolderName};
    return {temp_dir() / kFolderName, true};
}

DataFolder locate_data_folder() {
    auto folder = candidate_folder();
    if (foreign_or_link(folder.path)) return {std::filesystem::path(kUnusableDir)};
    return folder;
}

}  // namespace

std::filesystem::path data_dir() {
    return locate_data_folder().path;
}

void create_data_dir() {
    const auto folder = locate_data_folder();
    std::error_code ignored;
    if (folder.path.has_parent_path())
        std::filesystem::create_directories(folder.path.parent_path(), ignored);
    // Only this user reads the install id or plants request files.
    if (::mkdir(folder.path.c_str(), 0700) == 0 || !folder.shared) return;
    // An own folder in the shared directory that an earlier run left open to others.
    struct stat info {};
    if (::lstat(folder.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) {
        ::chmod(folder.path.c_str(), 0700);
    }
}

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;
    const std::int64_t ticks =
        std::chrono::duration_cast<Ticks>(when.time_since_epoch()).count() + kTicksAt1970;
    if (ticks < kTicksAt1970) return 0;
    return static_cast<std::uint64_t>((ticks - kTicksAt1970) / kTicksPerSecond);
}

std::uint64_t unix_now_secs() {
    return unix_secs_at(std::chrono::system_clock::now());
}

std::string app_log_line(std::uint64_t seconds, std::string_view message) {
    std::string line = "unix:" + std::to_string(seconds) + " ";
    line.append(message);
    line.push_back('\n');
    return line;
}

void append_app_log(std::string_view message) {
    const std::string line = app_log_line(unix_now_secs(), message);
    const UniqueFd fd = open_data_file(data_dir() / "app.log", FileOpen::append, 0644);
    if (!fd.valid()) return;
    [[maybe_unused]] const ssize_t written = ::write(fd.get(), line.data(), line.size());
}

}  // namespace quorvane
