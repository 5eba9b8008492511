#include "app/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/file_text.h"
#include "common/os_error.h"
#include "common/unique_fd.h"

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

enum class Standing { missing, ours, not_ours, open_to_others };

struct Settled {
    Standing standing;
    int mode_error = 0;  // why the mode change failed, when it did
};

// Judged on the folder itself, opened without following a link. A folder that another user
// made, a link in its place or any other kind of entry must not receive this user's files: in
// the shared temporary directory anyone may plant one, and elsewhere a link would send every
// file of the folder to wherever it points. An own folder that others could read or write is
// made private before anything in it is used, so that nobody else plants requests or settings
// in it or reads the install id. What the mode change answers proves nothing: FAT-like mounts
// accept it and keep their mode, and a read-only view says nothing of the writable ones others
// may have. So the folder is judged on the mode it has afterwards.
Settled settle_folder(const std::filesystem::path& folder) {
    const int raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int open_error = errno;
    const UniqueFd fd(raw);
    if (!fd.valid()) return {open_error == ENOENT ? Standing::missing : Standing::not_ours};
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid()) return {Standing::not_ours};
    if ((info.st_mode & 077) == 0) return {Standing::ours};
    const int mode_error = ::fchmod(fd.get(), info.st_mode & 0700) == 0 ? 0 : errno;
    if (::fstat(fd.get(), &info) != 0) return {Standing::not_ours};
    if ((info.st_mode & 022) == 0) return {Standing::ours};
    return {Standing::open_to_others, mode_error};
}

std::filesystem::path locate_data_folder() {
    const auto folder = candidate_folder();
    switch (settle_folder(folder.path).standing) {
        case Standing::ours:
            return folder.path;
        case Standing::missing:
            // In the shared directory another user could make the folder between this answer
            // and the caller's open; only once created (and so ours for good: nobody else may
            // remove or rename it there) is it used. Until then, as for any missing folder,
            // nothing is read and a line is lost.
            return folder.shared ? std::filesystem::path(kUnusableDir) : folder.path;
        case Standing::not_ours:
        case Standing::open_to_others:
            break;
    }
    return std::filesystem::path(kUnusableDir);
}

}  // namespace

std::filesystem::path data_dir() {
    return locate_data_folder();
}

std::optional<std::string> data_dir_warning() {
    const auto folder = candidate_folder();
    const auto settled = settle_folder(folder.path);
    if (settled.standing != Standing::open_to_others) return std::nullopt;
    std::string line = "datamappen " + folder.path.string() +
                       " används inte, så inget sparas: andra kan skriva i den och dess "
                       "rättigheter kan inte ändras";
    if (settled.mode_error != 0) line += ": " + os_error_text(settled.mode_error);
    return line;
}

void create_data_dir() {
    const auto folder = candidate_folder();
    std::error_code ignored;
    if (folder.path.has_parent_path())
        std::filesystem::create_directories(folder.path.parent_path(), ignored);
    // Only this user reads the install id or plants request files.
    ::mkdir(folder.path.c_str(), 0700);
    // Whether made here, left by an earlier run or planted by someone else first, the folder is
    // judged as every use judges it.
    (void)settle_folder(folder.path);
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
