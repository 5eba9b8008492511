#pragma once

// The executable's icon resource on the desktop: the project's icon.ico, compiled into the
// program. Plain byte parsing without any system library, so it is portable and tested directly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/icon_resource.h"

namespace quorvane::platform {

// One image of an ICO file's directory.
struct IcoEntry {
    int width = 0;  // 256 where the directory says 0
    int height = 0;
    int bit_count = 0;
    std::size_t offset = 0;  // within the file; offset + size lies inside it
    std::size_t size = 0;
};

// The directory of an ICO file; absent when the header is not an icon's, or when any entry
// reaches past the end of the file.
std::optional<std::vector<IcoEntry>> read_ico_directory(std::span<const std::uint8_t> ico);

// The entry for an icon of width x height: that exact size, else the smallest larger one, else
// the largest. Among images of one size, the one with the most bits per pixel.
std::optional<std::size_t> pick_ico_entry(std::span<const IcoEntry> entries, int width, int height);

struct DecodedIco {
    std::optional<IconBitmap> color;  // absent for a monochrome (1 bit per pixel) image
    IconBitmap mask;                  // 0,0,0,0 where opaque, 255,255,255,0 where transparent
};

// Decodes one image stored as a device-independent bitmap: a 32-bit BGRA image followed by its
// 1-bit AND mask, or a monochrome image. Absent for anything else (PNG images among them) and for
// any image whose data does not fit its entry.
std::optional<DecodedIco> decode_ico_image(std::span<const std::uint8_t> ico,
                                           const IcoEntry& entry);

// IconResource over an ICO file held in memory. The bytes must outlive the object (the
// embedded icon lives for the whole run).
class IcoIconResource final : public IconResource {
  public:
    explicit IcoIconResource(std::span<const std::uint8_t> ico,
                             std::pair<int, int> metrics = {32, 32})
        : ico_(ico), metrics_(metrics) {}

    std::pair<int, int> system_icon_metrics() override { return metrics_; }
    bool load_icon(int width, int height) override;
    bool has_color_bitmap() override { return loaded_ && loaded_->color.has_value(); }
    std::optional<IconBitmap> read_color_bitmap() override;
    std::optional<IconBitmap> read_mask_bitmap() override;
    void release() override { loaded_.reset(); }

  private:
    std::span<const std::uint8_t> ico_;
    std::pair<int, int> metrics_;
    std::optional<DecodedIco> loaded_;
};

}  // namespace quorvane::platform
