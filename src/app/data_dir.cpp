#include "app/data_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace quorvane {

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kTicksAt1970 = 116'444'736'000'000'000;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

std::filesystem::path temp_dir() {
    std::error_code error;
    auto path = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : path;
}

}  // namespace

std::filesystem::path data_dir() {
    const char* appdata = std::getenv("APPDATA");
    std::filesystem::path base = appdata != nullptr ? std::filesystem::path(appdata) : temp_dir();
    return base / "Quorvane.AI";
}

void create_data_dir() {
    std::error_code ignored;
    std::filesystem::create_directories(data_dir(), ignored);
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
    const std::string path = (data_dir() / "app.log").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace quorvane
