#pragma once

// A minimal drag source of the X drag-and-drop protocol: it drops a URI list onto a window the
// way a file manager does.

#include <string>

namespace quorvane::e2e {

// Drops `uri_list` at the root position (x, y) onto the toplevel `window` (an id as xdotool
// prints it) on `display`. True once the target reported the drop finished.
bool drop_uri_list(const std::string& display, const std::string& window, int x, int y,
                   const std::string& uri_list);

}  // namespace quorvane::e2e
