#pragma once

// The executable's icon resource, as the platform layer hands it to the shell.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane::platform {

// 32-bit pixels, rows from top to bottom, bytes in blue-green-red-alpha order.
struct IconBitmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// The window icon the shell chose, handed to the window layer: 8 bits per channel,
// red-green-blue-alpha, rows from top to bottom.
struct RgbaIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

class IconResource {
  public:
    virtual ~IconResource() = default;

    // The standard icon size of the desktop; either value may be zero or negative.
    virtual std::pair<int, int> system_icon_metrics() = 0;

    // Loads the icon that fits width x height; false when loading fails.
    virtual bool load_icon(int width, int height) = 0;

    // False for a monochrome icon, which has only a mask.
    virtual bool has_color_bitmap() = 0;

    // Reads a bitmap of the loaded icon as 32-bit top-down pixels; absent when it cannot
    // deliver every row.
    virtual std::optional<IconBitmap> read_color_bitmap() = 0;
    // A mask pixel's first byte is 0 where the icon is opaque.
    virtual std::optional<IconBitmap> read_mask_bitmap() = 0;

    // Frees what load_icon took. Called once after every load_icon call, whether it succeeded
    // or not, so it must cope with nothing being loaded.
    virtual void release() = 0;
};

}  // namespace quorvane::platform
