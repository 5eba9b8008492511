#pragma once

// The per-user data directory, the shell's clock and its application log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// `Quorvane.AI` under $APPDATA (even when empty), else under $XDG_DATA_HOME, else under
// $HOME/.local/share, else under the temporary directory. A folder of that name that is a
// symbolic link, no directory or belongs to another user is not used, nor one in the temporary
// directory that does not exist yet: the result is then a path that can be neither created nor
// written. An own folder that others may read or write is made private (0700) first, and then
// used unless its mode still lets others write into it, whatever the file system answered to
// the change. Computed anew on every call; never created here.
std::filesystem::path data_dir();

// The line for standard error when an own folder is not used because others can still write
// into it after the attempt to make it private: the user learns why nothing is kept. It names
// the folder, and the system's error when the change failed. Absent in every other case.
std::optional<std::string> data_dir_warning();

// Creates the data directory (mode 0700) with every missing level, or makes an own one that
// others may read or write private; errors are ignored.
void create_data_dir();

// Whole seconds since 1970 by the 100-ns-ticks-since-1601 rule; 0 before 1970.
std::uint64_t unix_now_secs();
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when);

// "unix:<seconds> <message>\n"
std::string app_log_line(std::uint64_t seconds, std::string_view message);

// Appends one line to app.log in one write. A missing directory or any other
// failure loses the line silently.
void append_app_log(std::string_view message);

}  // namespace quorvane
