#pragma once

// The default window icon, read from the executable's icon resource.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/icon_resource.h"

namespace quorvane {

using platform::RgbaIcon;

// The icon at the system's icon size (32 x 32 when the system gives none). An icon without any
// alpha takes its transparency from its mask. Every failure gives no icon and is not reported.
std::optional<RgbaIcon> read_default_window_icon(platform::IconResource& resource);

}  // namespace quorvane
