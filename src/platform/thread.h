#pragma once

// Threads the standard library cannot describe: one with a stack of a given size.

#include <cstddef>
#include <functional>

#include "common/result.h"

namespace quorvane::platform {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to end.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace quorvane::platform
