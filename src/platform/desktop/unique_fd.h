#pragma once

// POSIX-only code: the descriptor owner of the shared code, under the platform's name.

#include "common/unique_fd.h"

namespace quorvane::platform {

using quorvane::UniqueFd;

}  // namespace quorvane::platform
