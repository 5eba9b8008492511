// One pass of the control loop in its steady state: no focus request, the indicator built and
// shown, a fresh control-active.json read and parsed.

#include <cstdio>

#include "../bench.h"
#include "control/control_loop.h"
#include "platform/testing/recording_app.h"
#include "support/scoped.h"

namespace quorvane::bench {
namespace {

void control_pass_steady_state() {
    testing::ScopedDataDir data;
    std::filesystem::create_directories(data.data_dir());
    const std::uint64_t now = unix_now_millis();
    testing::write_file(data.data_dir() / "control-active.json",
                        "{\"at\":" + std::to_string(now) + ",\"by\":\"agent\"}");
    platform::testing::RecordingApp app;
    app.monitors = {platform::Monitor{0, 0, 1920, 1080, 1.0}};
    ControlState state;
    control_pass(app, state, now);  // builds and shows the indicator

    constexpr int kPasses = 1000;
    const Timing timing = time_repeated(20, [&] {
        for (int i = 0; i < kPasses; ++i) control_pass(app, state, now);
    });
    std::printf("control pass: min %.2f us, median %.2f us, max %.2f us (per pass, %d passes)\n",
                timing.min_ms * 1000 / kPasses, timing.median_ms * 1000 / kPasses,
                timing.max_ms * 1000 / kPasses, kPasses);
    std::printf("window operations in the steady state: %zu (expected 4, all from the first)\n",
                app.log.entries().size());
}

QUORVANE_BENCH("control pass", control_pass_steady_state);

}  // namespace
}  // namespace quorvane::bench
