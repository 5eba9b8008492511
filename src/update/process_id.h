#pragma once

#include <cstdint>

namespace quorvane {

// The id of the running process.
std::uint32_t current_process_id();

}  // namespace quorvane
