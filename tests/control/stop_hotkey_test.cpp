/*
 * Tests that on_stop_hotkey writes control-stop.json into the data folder on a press, creating the
 * folder if needed, with a fixed source text and the seconds its clock returns. Releases write
 * nothing, and each press overwrites the file. Each test gets its own data folder from the
 * fixture.
 */
#include "control/stop_hotkey.h"

#include <gtest/gtest.h>

#include "app/data_dir.h"
#include "support/scoped.h"

namespace quorvane {
namespace {

using platform::HotkeyState;

class StopHotkeyTest : public ::testing::Test {
  protected:
    std::filesystem::path stop_file() const { return data.data_dir() / "control-stop.json"; }
    testing::ScopedDataDir data;
};

TEST_F(StopHotkeyTest, PressCreatesTheFolderAndWritesTheFixedText) {
    ASSERT_FALSE(std::filesystem::exists(data.data_dir()));
    on_stop_hotkey(HotkeyState::pressed, [] { return std::uint64_t{1797318511}; });
    EXPECT_EQ(testing::read_file(stop_file()),
              R"({"source":"snabbtangent Ctrl+Alt+End","at":1797318511})");
}

TEST_F(StopHotkeyTest, ReleaseWritesNothing) {
    on_stop_hotkey(HotkeyState::released, [] { return std::uint64_t{5}; });
    // A release before any press leaves even the folder uncreated.
    EXPECT_FALSE(std::filesystem::exists(data.data_dir()));

    on_stop_hotkey(HotkeyState::pressed, [] { return std::uint64_t{7}; });
    on_stop_hotkey(HotkeyState::released, [] { return std::uint64_t{8}; });
    // The later release keeps the press's stamp 7 rather than writing its own 8.
    EXPECT_EQ(testing::read_file(stop_file()), R"({"source":"snabbtangent Ctrl+Alt+End","at":7})");
}

TEST_F(StopHotkeyTest, EachPressReplacesTheWholeFile) {
    on_stop_hotkey(HotkeyState::pressed, [] { return std::uint64_t{1797318511}; });
    on_stop_hotkey(HotkeyState::pressed, [] { return std::uint64_t{0}; });  // a clock before 1970
    EXPECT_EQ(testing::read_file(stop_file()), R"({"source":"snabbtangent Ctrl+Alt+End","at":0})");
}

TEST_F(StopHotkeyTest, HandlerOfTheFacilityUsesTheShellsClock) {
    const auto before = unix_now_secs();
    // This form reads unix_now_secs itself, so the stamp is only checked to lie between two
    // readings taken around the call.
    on_stop_hotkey(nullptr, {}, HotkeyState::pressed);
    const std::string text = testing::read_file(stop_file());
    const std::string prefix = R"({"source":"snabbtangent Ctrl+Alt+End","at":)";
    // rfind from position 0 matches only a leading prefix; stoull then reads the digits and stops
    // at the closing brace.
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    const auto at = std::stoull(text.substr(prefix.size()));
    EXPECT_GE(at, before);
    EXPECT_LE(at, unix_now_secs());
    EXPECT_EQ(text.back(), '}');
}

TEST(StopHotkeyText, HotkeyTextParses) {
    const auto shortcut = platform::parse_shortcut(STOP_HOTKEY);
    ASSERT_TRUE(shortcut);
    EXPECT_EQ(*shortcut, (platform::Shortcut{true, true, false, false, "End"}));
}

}  // namespace
}  // namespace quorvane
