#pragma once

// How soon a window whose web process has ended loads its page again: at once the first time,
// then no sooner than a spacing after its last such reload, so that a web process that dies as
// it starts costs one load per spacing rather than a loop on the main thread.

#include <chrono>
#include <optional>

namespace quorvane::platform::desktop {

inline constexpr std::chrono::milliseconds kReloadSpacing{5000};

inline std::chrono::milliseconds reload_delay(
    std::optional<std::chrono::steady_clock::time_point> last_reload,
    std::chrono::steady_clock::time_point now, std::chrono::milliseconds spacing = kReloadSpacing) {
    if (!last_reload) return std::chrono::milliseconds(0);
    const auto since = now - *last_reload;
    if (since >= spacing) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(spacing - since);
}

}  // namespace quorvane::platform::desktop
