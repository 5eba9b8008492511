#pragma once

// A second start reaches the first instance: its arguments are handled like the command line's,
// and the main window comes forward.

#include <string>
#include <vector>

#include "platform/app.h"

namespace quorvane {

// On the main thread: the deep-link facility's command-line handling, the hand-off links, then
// unminimize and focus of `main` (a hidden window stays hidden). The working directory is not
// used.
void on_second_instance(const platform::AppHandle& app, std::vector<std::string> arguments,
                        std::string working_directory);

}  // namespace quorvane
