#pragma once

// Reading the small files the shell and the service exchange.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvane {

// The bytes of a regular file (a link to one counts); absent when it is missing, is a folder,
// a pipe or a device, or cannot be read to its end.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Whether the file system reports an entry of that name, of any kind (a dangling link too);
// a failed test counts as absence. The rule for the request files the service leaves.
bool entry_present(const std::filesystem::path& path);

}  // namespace quorvane
