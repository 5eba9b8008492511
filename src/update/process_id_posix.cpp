// POSIX-only code.
#include <unistd.h>

#include "update/process_id.h"

namespace quorvane {

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

}  // namespace quorvane
