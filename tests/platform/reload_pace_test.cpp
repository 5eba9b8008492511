// The spacing of the reloads of a window whose web process keeps ending.

#include "platform/desktop/reload_pace.h"

#include <gtest/gtest.h>

namespace quorvane::platform::desktop {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// The rows expect the remainder of a 5 s spacing since the last reload, floored at zero, and no
// wait before any reload has happened. For example, an end 1.2 s after the reload leaves 5000 −
// 1200 = 3800 ms.
TEST(ReloadDelay, Table) {
    // One hour past the clock's epoch, so every offset subtracted below, up to ten minutes, stays
    // after the epoch.
    const TimePoint now = TimePoint() + 1h;
    struct Case {
        const char* name;
        std::optional<TimePoint> last_reload;
        // Compared in whole milliseconds, rounded up: 4999.9 ms elapsed leaves 0.1 ms, which the
        // rows expect as 1 ms rather than 0.
        std::chrono::milliseconds delay;
    };
    const Case cases[] = {
        {"first end of the process", std::nullopt, 0ms},
        {"ended again at once", now, 5000ms},
        {"ended 1.2 s after the reload", now - 1200ms, 3800ms},
        {"part of a millisecond short of the spacing", now - 4999900us, 1ms},
        {"ended exactly the spacing after", now - 5s, 0ms},
        {"ended long after", now - 10min, 0ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reload_delay(c.last_reload, now), c.delay) << c.name;
    }
}

TEST(ReloadDelay, FollowsTheSpacingItIsGiven) {
    const TimePoint now = TimePoint() + 1h;
    // The third argument overrides the default spacing: 250 − 100 = 150 ms.
    EXPECT_EQ(reload_delay(now - 100ms, now, 250ms), 150ms);
    EXPECT_EQ(reload_delay(now - 250ms, now, 250ms), 0ms);
}

}  // namespace
}  // namespace quorvane::platform::desktop
