/*
 * Turns the system's default window icon into an RgbaIcon. The size comes from the system icon
 * metrics, with 32 as the fallback. After the icon is loaded and its color bitmap read, alpha is
 * taken from the mask when the color bitmap carries none, and the first and third byte of each
 * pixel are swapped. A guard calls release() on every path after the load.
 */
#include "app/window_icon.h"

#include <cstddef>
#include <utility>

namespace quorvane {
namespace {

constexpr int kFallbackIconSize = 32;

// Calls release() on the way out of every path after a load.
class ReleaseOnExit {
  public:
    explicit ReleaseOnExit(platform::IconResource& resource) : resource_(resource) {}
    // The guard is built right after load_icon returns, so release() runs whether the load
    // succeeded or failed.
    ~ReleaseOnExit() { resource_.release(); }
    ReleaseOnExit(const ReleaseOnExit&) = delete;
    ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

  private:
    platform::IconResource& resource_;
};

bool has_every_pixel(const platform::IconBitmap& bitmap) {
    if (bitmap.width <= 0 || bitmap.height <= 0) return false;
    const auto expected =
        static_cast<std::size_t>(bitmap.width) * static_cast<std::size_t>(bitmap.height) * 4;
    return bitmap.pixels.size() == expected;
}

}  // namespace

std::optional<RgbaIcon> read_default_window_icon(platform::IconResource& resource) {
    auto [width, height] = resource.system_icon_metrics();
    if (width <= 0) width = kFallbackIconSize;
    if (height <= 0) height = kFallbackIconSize;

    const bool loaded = resource.load_icon(width, height);
    ReleaseOnExit release(resource);
    if (!loaded || !resource.has_color_bitmap()) return std::nullopt;

    std::optional<platform::IconBitmap> color = resource.read_color_bitmap();
    if (!color || !has_every_pixel(*color)) return std::nullopt;
    std::vector<std::uint8_t>& pixels = color->pixels;

    bool no_alpha = true;
    // Alpha is every fourth byte, starting at index 3. The bitmap counts as having no alpha only
    // when every alpha byte is 0.
    for (std::size_t i = 3; i < pixels.size(); i += 4) {
        if (pixels[i] != 0) {
            no_alpha = false;
            break;
        }
    }
    if (no_alpha) {
        std::optional<platform::IconBitmap> mask = resource.read_mask_bitmap();
        if (!mask || mask->width != color->width || mask->height != color->height ||
            !has_every_pixel(*mask)) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            // The first byte of each mask pixel decides: 0 makes the pixel opaque (255), and any
            // other value makes it transparent.
            pixels[i + 3] = mask->pixels[i] == 0 ? 255 : 0;
        }
    }

    // Swapping bytes 0 and 2 of each pixel exchanges the first and third channels, which gives the
    // order the RgbaIcon is returned in.
    for (std::size_t i = 0; i < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);

    return RgbaIcon{static_cast<std::uint32_t>(color->width),
                    static_cast<std::uint32_t>(color->height), std::move(pixels)};
}

}  // namespace quorvane
