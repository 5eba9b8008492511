#pragma once

// Operating-system errors as the shell records them: the system's message, then " (os error N)".

#include <string>

namespace quorvane {

std::string os_error_text(int error_number);

// The text for the calling thread's current errno.
std::string last_os_error_text();

}  // namespace quorvane
