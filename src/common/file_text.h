#pragma once

// Reading and writing the small files the shell and the service exchange.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace quorvane {

// Request and state files of the data folder are read up to this size; a larger one counts as
// unreadable.
inline constexpr std::size_t SMALL_FILE_LIMIT = 64 * 1024;

enum class FileOpen {
    read,        // an existing file, read only
    append,      // write only at the end, created when missing
    create_new,  // write only, created here: an existing entry of the name fails
};

// Opens a file of the data folder. A symbolic link is not followed, a pipe or device cannot
// block the open, and only a regular file is kept: the result is invalid in every other case.
UniqueFd open_data_file(const std::filesystem::path& path, FileOpen how, mode_t mode = 0666);

// The bytes of a regular file (a link to one counts); absent when it is missing, is a folder,
// a pipe or a device, or cannot be read to its end. For files outside the data folder.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The bytes of a request or state file of the data folder, opened by `open_data_file`; absent
// when that fails, the read fails or the file holds more than SMALL_FILE_LIMIT bytes.
std::optional<std::string> read_data_file(const std::filesystem::path& path);

// The size of a regular file of the data folder, opened by `open_data_file`.
std::optional<std::uintmax_t> data_file_size(const std::filesystem::path& path);

// Replaces `path` with `text` whole: a new temporary file beside it (never through a link),
// then a rename, so a reader never sees half a file and a link of that name is replaced, not
// written through. Errors are ignored.
void replace_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace quorvane
