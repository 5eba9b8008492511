/*
 * Drives read_default_window_icon through a scripted platform::IconResource that logs every call
 * by name. The tests pin down several rules. The resource's BGRA colour bitmap becomes RGBA, and
 * the mask supplies transparency only when every colour pixel has alpha 0. A nonpositive system
 * metric falls back to 32 on that axis. Each failure gives no icon, while release is still made
 * exactly once and is the last call.
 */
#include "app/window_icon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using platform::IconBitmap;

// Answers as the test scripts and records what it was asked.
class ScriptedIconResource final : public platform::IconResource {
  public:
    // The fields above calls are the script: what each override returns. The defaults give a 32 x
    // 32 icon that loads and has a colour bitmap.
    std::pair<int, int> metrics{32, 32};
    bool load_succeeds = true;
    bool color_present = true;
    std::optional<IconBitmap> color;
    std::optional<IconBitmap> mask;

    // Each override appends its name here, so tests can check the order of calls (release last)
    // and count them, such as mask reads.
    std::vector<std::string> calls;
    // Keeps the size passed to load_icon, so the metrics fallback can be checked even when loading
    // is scripted to fail.
    std::pair<int, int> loaded_size{0, 0};

    std::pair<int, int> system_icon_metrics() override {
        calls.push_back("metrics");
        return metrics;
    }
    bool load_icon(int width, int height) override {
        calls.push_back("load");
        loaded_size = {width, height};
        return load_succeeds;
    }
    bool has_color_bitmap() override {
        calls.push_back("has_color");
        return color_present;
    }
    std::optional<IconBitmap> read_color_bitmap() override {
        calls.push_back("color");
        return color;
    }
    std::optional<IconBitmap> read_mask_bitmap() override {
        calls.push_back("mask");
        return mask;
    }
    void release() override { calls.push_back("release"); }

    int releases() const {
        return static_cast<int>(std::count(calls.begin(), calls.end(), "release"));
    }
};

// 2 x 1 pixels, BGRA.
IconBitmap bitmap(std::vector<std::uint8_t> pixels, int width = 2, int height = 1) {
    return IconBitmap{width, height, std::move(pixels)};
}

TEST(DefaultWindowIcon, KeepsItsOwnAlphaAndSwapsToRgba) {
    ScriptedIconResource resource;
    // The second pixel has alpha 7, so the bitmap carries its own alpha. The mask is never read,
    // and the first pixel keeps alpha 0. Blue and red swap: {1,2,3,0} becomes {3,2,1,0}.
    resource.color = bitmap({1, 2, 3, 0, 4, 5, 6, 7});
    resource.mask = bitmap({255, 255, 255, 0, 255, 255, 255, 0});  // would make both clear

    auto icon = read_default_window_icon(resource);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 2u);
    EXPECT_EQ(icon->height, 1u);
    EXPECT_EQ(icon->rgba, (std::vector<std::uint8_t>{3, 2, 1, 0, 6, 5, 4, 7}));
    EXPECT_EQ(std::count(resource.calls.begin(), resource.calls.end(), "mask"), 0);
    EXPECT_EQ(resource.calls.back(), "release");
    EXPECT_EQ(resource.releases(), 1);
}

TEST(DefaultWindowIcon, WithoutAnyAlphaTakesTransparencyFromTheMask) {
    ScriptedIconResource resource;
    // All four alphas are 0, so transparency comes from the mask. The first mask bytes 0, 255, 1
    // and 0 give alphas 255, 0, 0 and 255, so any nonzero byte means clear.
    resource.color = bitmap({10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0, 1, 1, 1, 0}, 2, 2);
    // Only the first byte of a mask pixel counts: 0 is opaque.
    resource.mask = bitmap({0, 255, 255, 255, 255, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 2, 2);

    auto icon = read_default_window_icon(resource);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->rgba, (std::vector<std::uint8_t>{30, 20, 10, 255, 60, 50, 40, 0,  //
                                                     90, 80, 70, 0, 1, 1, 1, 255}));
    EXPECT_EQ(resource.releases(), 1);
}

TEST(DefaultWindowIcon, MetricsOfZeroOrLessBecome32) {
    const std::pair<std::pair<int, int>, std::pair<int, int>> cases[] = {
        {{0, 0}, {32, 32}},   {{-1, -7}, {32, 32}}, {{0, 48}, {32, 48}},
        {{48, -2}, {48, 32}}, {{16, 24}, {16, 24}},
    };
    // Each axis falls back to 32 on its own: metrics {0, 48} load a 32 x 48 icon. Loading is made
    // to fail, so only the requested size matters.
    for (const auto& [metrics, expected] : cases) {
        ScriptedIconResource resource;
        resource.metrics = metrics;
        resource.load_succeeds = false;
        EXPECT_FALSE(read_default_window_icon(resource));
        EXPECT_EQ(resource.loaded_size, expected);
    }
}

TEST(DefaultWindowIcon, EveryFailureGivesNoIconAndStillReleases) {
    struct Case {
        std::string name;
        void (*script)(ScriptedIconResource&);
    };
    const Case cases[] = {
        {"load fails", [](ScriptedIconResource& r) { r.load_succeeds = false; }},
        {"monochrome icon", [](ScriptedIconResource& r) { r.color_present = false; }},
        {"colour read fails", [](ScriptedIconResource& r) { r.color.reset(); }},
        {"short colour read",
         [](ScriptedIconResource& r) {
             // Seven bytes for 2 x 1 pixels, which need 8.
             r.color = bitmap({1, 2, 3, 0, 4, 5, 6});
         }},
        {"colour rows missing",
         [](ScriptedIconResource& r) {
             // Eight bytes for a bitmap that claims 2 x 2 pixels, which need 16.
             r.color = bitmap({1, 2, 3, 0, 4, 5, 6, 0}, 2, 2);
         }},
        {"empty colour bitmap", [](ScriptedIconResource& r) { r.color = bitmap({}, 0, 0); }},
        {"mask read fails", [](ScriptedIconResource& r) { r.mask.reset(); }},
        {"short mask read",
         [](ScriptedIconResource& r) {
             r.mask = bitmap({0, 0, 0, 0, 0, 0, 0});
         }},
        {"mask of another size",
         [](ScriptedIconResource& r) {
             // The byte count is right, but 1 x 2 does not match the colour bitmap's 2 x 1.
             r.mask = bitmap({0, 0, 0, 0, 0, 0, 0, 0}, 1, 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedIconResource resource;
        // Each case changes one part of this baseline, which on its own would succeed through the
        // mask.
        resource.color = bitmap({1, 2, 3, 0, 4, 5, 6, 0});  // no alpha: the mask is needed
        resource.mask = bitmap({0, 0, 0, 0, 0, 0, 0, 0});
        c.script(resource);
        EXPECT_FALSE(read_default_window_icon(resource));
        EXPECT_EQ(resource.releases(), 1);
        EXPECT_EQ(resource.calls.back(), "release");
    }
}

}  // namespace
}  // namespace quorvane
