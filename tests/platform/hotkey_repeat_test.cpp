// The pairing rule that tells a keyboard repeat from a key let go where the window system
// repeats held keys as release-press pairs.

#include <gtest/gtest.h>

#include "platform/hotkey.h"

namespace quorvane::platform {
namespace {

// Any two different keycodes would do here: the rows only need END and HOME to be unequal.
constexpr unsigned int END = 115;
constexpr unsigned int HOME = 110;

// Field order follows KeyEventRecord's aggregate: state, then keycode, then time stamp.
KeyEventRecord pressed(unsigned int keycode, unsigned long time) {
    return {HotkeyState::pressed, keycode, time};
}
KeyEventRecord released(unsigned int keycode, unsigned long time) {
    return {HotkeyState::released, keycode, time};
}

// A release counts as a repeat only when three things hold: the next queued event is a press, it
// has the same keycode and the very same time stamp, and the system cannot flag repeats itself. A
// press at 5001 after a release at 5000 is a real release, and so are another keycode, a second
// release or an empty queue.
TEST(RepeatRelease, Table) {
    struct Case {
        const char* name;
        KeyEventRecord release;
        // Empty when nothing follows the release in the queue yet.
        std::optional<KeyEventRecord> next;
        bool repeat_detectable;
        bool repeat;
    };
    const Case cases[] = {
        {"press of the same key at the same time", released(END, 5000), pressed(END, 5000), false,
         true},
        {"press of the same key later: two presses", released(END, 5000), pressed(END, 5001), false,
         false},
        {"press of another key at the same time", released(END, 5000), pressed(HOME, 5000), false,
         false},
        {"another release at the same time", released(END, 5000), released(END, 5000), false,
         false},
        {"nothing queued yet: let go", released(END, 5000), std::nullopt, false, false},
        {"repeats detectable: no pairing", released(END, 5000), pressed(END, 5000), true, false},
        {"a press is never a repeat release", pressed(END, 5000), pressed(END, 5000), false, false},
    };
    for (const auto& c : cases) {
        // The row name goes into the failure message, so a failing row can be told apart from the
        // rest.
        EXPECT_EQ(is_repeat_release(c.release, c.next, c.repeat_detectable), c.repeat) << c.name;
    }
}

}  // namespace
}  // namespace quorvane::platform
