#pragma once

// What the process must put right about itself before anything else runs.

namespace quorvane::platform {

// Opens the null device onto any of descriptors 0, 1 and 2 that is closed, so that no later
// descriptor (the X connection, a log) becomes standard error by accident; resets SIGCHLD to its
// default, so that ended children are not reaped behind the watchdog's back; and ignores SIGPIPE
// for this process only (children get the default back when they start).
void prepare_process_start();

}  // namespace quorvane::platform
