/*
 * Checks that initialise_facilities starts the single-instance facility before the hotkey, skips
 * the hotkey on a second start, passes either facility's error back, and routes each facility's
 * receiver to the application's callbacks. Both recording facilities write into one OperationLog,
 * so the log's order shows the order of calls. A table test checks parse_shortcut.
 */
#include "platform/facilities.h"

#include <gtest/gtest.h>

#include "platform/testing/recording_facilities.h"

namespace quorvane::platform {
namespace {

using testing::OperationLog;
using testing::RecordingHotkey;
using testing::RecordingSingleInstance;
using Entries = std::vector<std::string>;

class FacilitiesTest : public ::testing::Test {
  protected:
    // Points the start at the fixture's own facilities. Callers may add receivers to the returned
    // copy before passing it on, as ReceiversReachTheApplication does.
    FacilityStart facilities() {
        FacilityStart start;
        start.single_instance = &single_instance;
        start.hotkey = &hotkey;
        return start;
    }
    // Declared before the two recorders because members are built in declaration order and each
    // recorder takes a reference to this log.
    OperationLog log;
    RecordingSingleInstance single_instance{log};
    RecordingHotkey hotkey{log};
};

TEST_F(FacilitiesTest, SingleInstanceFirstThenTheHotkey) {
    // A first start reports role first, and register_all comes only after the single-instance
    // facility has initialised.
    EXPECT_EQ(initialise_facilities(facilities()).value(), SingleInstance::Role::first);
    EXPECT_EQ(log.entries(), (Entries{"single-instance: initialise", "hotkey: register_all"}));
}

TEST_F(FacilitiesTest, SecondStartNeverRegistersTheHotkey) {
    // With the single-instance facility reporting a second start, the log holds one entry, so
    // hotkey registration is skipped.
    single_instance.role = SingleInstance::Role::second;
    EXPECT_EQ(initialise_facilities(facilities()).value(), SingleInstance::Role::second);
    EXPECT_EQ(log.entries(), Entries{"single-instance: initialise"});
}

TEST_F(FacilitiesTest, RefusedHotkeyFailsTheBuildWithItsError) {
    // The hotkey's error text must come back unchanged as the result's error.
    hotkey.error = "held by another program";
    const auto role = initialise_facilities(facilities());
    ASSERT_FALSE(role);
    EXPECT_EQ(role.error(), "held by another program");
}

TEST_F(FacilitiesTest, FailedSingleInstanceStopsBeforeTheHotkey) {
    // A single-instance failure ends the start before register_all is ever logged.
    single_instance.error = "no folder";
    EXPECT_FALSE(initialise_facilities(facilities()));
    EXPECT_EQ(log.entries(), Entries{"single-instance: initialise"});
}

TEST_F(FacilitiesTest, ReceiversReachTheApplication) {
    std::vector<std::string> seen;
    auto start = facilities();
    // arguments.at(1) takes the second argument, so {"p", "link"} gives "link".
    start.on_second_start = [&](SecondStart second) { seen.push_back(second.arguments.at(1)); };
    start.on_hotkey = [&](const Shortcut& shortcut, HotkeyState state) {
        seen.push_back(shortcut.key + (state == HotkeyState::pressed ? " down" : " up"));
    };
    ASSERT_TRUE(initialise_facilities(start));
    // Calling the receivers the facilities were given shows that initialise_facilities wired the
    // application's callbacks through.
    single_instance.receiver({{"p", "link"}, "/"});
    hotkey.receiver(Shortcut{true, true, false, false, "End"}, HotkeyState::pressed);
    EXPECT_EQ(seen, (Entries{"link", "End down"}));
}

// Modifier names match in any letter case while the key keeps its own case. The flags read ctrl,
// alt, shift, super, in that order. An empty key, an empty part, an unknown modifier, a trailing
// space or empty text gives nullopt.
TEST(Shortcut, ParseTable) {
    struct Case {
        const char* text;
        std::optional<Shortcut> expected;
    } cases[] = {
        {"ctrl+alt+End", Shortcut{true, true, false, false, "End"}},
        {"Control+ALT+end", Shortcut{true, true, false, false, "end"}},
        {"shift+super+F12", Shortcut{false, false, true, true, "F12"}},
        {"End", Shortcut{false, false, false, false, "End"}},
        {"ctrl+alt+", std::nullopt},
        {"ctrl++End", std::nullopt},
        {"hyper+End", std::nullopt},
        {"ctrl+alt+End ", std::nullopt},
        {"", std::nullopt},
    };
    // The text is streamed so that a failure names its case.
    for (const auto& c : cases) EXPECT_EQ(parse_shortcut(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace quorvane::platform
