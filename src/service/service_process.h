#pragma once

// Starting the local Node.js service beside the shell's executable.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/result.h"
#include "service/local_service.h"

namespace quorvane {

inline constexpr std::uintmax_t SERVICE_LOG_ROTATION_LIMIT = 2'097'152;

// Drops a leading `\\?\` unless `UNC\` follows; every other path is returned unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// Where the running executable is; tests put a fake one in a temporary folder.
using ExecutableLocator = std::function<Result<std::filesystem::path>()>;

// Starts `node` beside the executable with <resource>/server/server.mjs, its output appended to
// service.log in the data directory (rotated first when above the limit).
Result<ServiceChild> spawn_service(const std::filesystem::path& resource_dir, std::uint16_t port,
                                   const ExecutableLocator& executable = {});

}  // namespace quorvane
