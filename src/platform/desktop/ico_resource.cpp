/*
 * Reads a Windows ICO container. read_ico_directory checks the header and turns each 16-byte
 * directory entry into an IcoEntry whose data lies inside the buffer. pick_ico_entry chooses one
 * entry for a wanted size, and decode_ico_image turns that entry's uncompressed 32-bit or 1-bit
 * DIB into top-down bitmaps. IcoIconResource::load_icon runs the three in that order and keeps the
 * result in loaded_, which the two read methods copy out; before a successful load both return
 * nothing. A 1-bit image yields only a mask, so its colour read returns nothing.
 */
#include "platform/desktop/ico_resource.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace quorvane::platform {
namespace {

// Larger images than this are not icons; the bound also keeps every size computation small.
constexpr std::int64_t kMaxDimension = 1024;
// The size of a plain BITMAPINFOHEADER; shorter headers are refused, while longer ones are skipped
// by their own size.
constexpr std::size_t kDibHeaderSize = 40;
constexpr std::uint32_t kBiRgb = 0;

// Little-endian reads with no bounds check of their own; each caller has already checked that the
// bytes up to at+1 or at+3 exist.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::int32_t i32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::int32_t>(u32(b, at));
}

// One-bit rows are padded to whole 32-bit words: width 20 gives 4 bytes and width 33 gives 8.
std::size_t mono_stride(std::size_t width) {
    return (width + 31) / 32 * 4;
}

// Bottom-up 1-bit rows to top-down 32-bit mask pixels.
IconBitmap expand_mask(std::span<const std::uint8_t> rows, int width, int height) {
    IconBitmap mask{width, height, {}};
    mask.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    const std::size_t stride = mono_stride(width);
    for (int y = 0; y < height; ++y) {
        const std::size_t row = static_cast<std::size_t>(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            // The leftmost pixel is the byte's high bit: x = 10 reads byte 1, shifted right by 5.
            const bool set = (rows[row + x / 8] >> (7 - x % 8)) & 1;
            std::uint8_t* pixel = &mask.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            pixel[0] = pixel[1] = pixel[2] = set ? 255 : 0;
            // Set bits become white and clear bits black; alpha stays 0 in every mask pixel.
            pixel[3] = 0;
        }
    }
    return mask;
}

}  // namespace

std::optional<std::vector<IcoEntry>> read_ico_directory(std::span<const std::uint8_t> ico) {
    // The reserved word must be 0 and the type 1, which marks an icon rather than a cursor.
    if (ico.size() < 6 || u16(ico, 0) != 0 || u16(ico, 2) != 1) return std::nullopt;
    const std::size_t count = u16(ico, 4);
    if (count == 0 || ico.size() < 6 + 16 * count) return std::nullopt;
    std::vector<IcoEntry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 6 + 16 * i;
        IcoEntry entry;
        // A stored width or height of 0 means 256.
        entry.width = ico[at] == 0 ? 256 : ico[at];
        entry.height = ico[at + 1] == 0 ? 256 : ico[at + 1];
        entry.bit_count = u16(ico, at + 6);
        entry.size = u32(ico, at + 8);
        entry.offset = u32(ico, at + 12);
        // Tested as size > total - offset so that offset + size cannot wrap; one bad entry rejects
        // the whole directory.
        if (entry.offset > ico.size() || entry.size > ico.size() - entry.offset) {
            return std::nullopt;
        }
        entries.push_back(entry);
    }
    return entries;
}

std::optional<std::size_t> pick_ico_entry(std::span<const IcoEntry> entries, int width,
                                          int height) {
    auto area = [](const IcoEntry& e) { return static_cast<std::int64_t>(e.width) * e.height; };
    // Rank: 0 exact, 1 larger, 2 smaller; within a rank the closest (or, for smaller, the
    // largest) size, then the deepest colour.
    std::optional<std::size_t> best;
    auto key = [&](const IcoEntry& e) {
        // Wanting 32x32 from 16, 48 and 256: 48 and 256 both rank 1, and 48 wins on its smaller
        // area.
        const int rank = (e.width == width && e.height == height)   ? 0
                         : (e.width >= width && e.height >= height) ? 1
                                                                    : 2;
        // Negating the area makes the largest of the smaller images sort first; the negated bit
        // count favours deeper colour, and exact ties keep the earlier index.
        const std::int64_t size_order = rank == 2 ? -area(e) : area(e);
        return std::make_tuple(rank, size_order, -e.bit_count);
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!best || key(entries[i]) < key(entries[*best])) best = i;
    }
    return best;
}

std::optional<DecodedIco> decode_ico_image(std::span<const std::uint8_t> ico,
                                           const IcoEntry& entry) {
    if (entry.offset > ico.size() || entry.size > ico.size() - entry.offset) return std::nullopt;
    const std::span<const std::uint8_t> image = ico.subspan(entry.offset, entry.size);
    if (image.size() < kDibHeaderSize) return std::nullopt;  // PNG images fail below as well

    const std::uint32_t header_size = u32(image, 0);
    const std::int64_t width = i32(image, 4);
    const std::int64_t double_height = i32(image, 8);
    const int bit_count = u16(image, 14);
    const std::uint32_t compression = u32(image, 16);
    const std::uint32_t colors_used = u32(image, 32);
    if (header_size < kDibHeaderSize || header_size > image.size()) return std::nullopt;
    // The height counts the colour image and the mask together, rows from the bottom up.
    if (width <= 0 || width > kMaxDimension || double_height <= 0 || double_height % 2 != 0 ||
        double_height / 2 > kMaxDimension) {
        return std::nullopt;
    }
    if (compression != kBiRgb || (bit_count != 32 && bit_count != 1)) return std::nullopt;
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(double_height / 2);

    std::size_t palette = 0;
    if (bit_count == 1) {
        // A 1-bit image has at most two palette entries, and a count of 0 means two, which is 8
        // bytes.
        palette = (colors_used == 0 ? 2 : std::min<std::uint32_t>(colors_used, 2)) * 4;
    } else if (colors_used <= 256) {
        palette = colors_used * 4;
    } else {
        return std::nullopt;
    }
    const std::size_t xor_stride =
        bit_count == 32 ? static_cast<std::size_t>(w) * 4 : mono_stride(w);
    const std::size_t xor_size = xor_stride * h;
    const std::size_t and_size = mono_stride(w) * h;
    const std::size_t pixels_at = header_size + palette;
    // With both sides at most 1024, the sizes stay far below any overflow; the subtraction keeps
    // pixels_at + sizes from wrapping.
    if (pixels_at > image.size() || xor_size + and_size > image.size() - pixels_at) {
        return std::nullopt;
    }
    const auto xor_rows = image.subspan(pixels_at, xor_size);
    const auto and_rows = image.subspan(pixels_at + xor_size, and_size);

    DecodedIco decoded;
    decoded.mask = expand_mask(and_rows, w, h);
    if (bit_count == 32) {
        IconBitmap color{w, h, {}};
        color.pixels.resize(xor_size);
        // Row y of the output copies stored row h-1-y, turning the bottom-up DIB upright.
        for (int y = 0; y < h; ++y) {
            std::memcpy(&color.pixels[static_cast<std::size_t>(y) * xor_stride],
                        &xor_rows[static_cast<std::size_t>(h - 1 - y) * xor_stride], xor_stride);
        }
        decoded.color = std::move(color);
    }
    return decoded;
}

bool IcoIconResource::load_icon(int width, int height) {
    // Cleared first, so a failed load leaves the read methods returning nothing rather than an
    // older icon.
    loaded_.reset();
    const auto entries = read_ico_directory(ico_);
    if (!entries) return false;
    const auto index = pick_ico_entry(*entries, width, height);
    if (!index) return false;
    loaded_ = decode_ico_image(ico_, (*entries)[*index]);
    return loaded_.has_value();
}

std::optional<IconBitmap> IcoIconResource::read_color_bitmap() {
    if (!loaded_ || !loaded_->color) return std::nullopt;
    return loaded_->color;
}

std::optional<IconBitmap> IcoIconResource::read_mask_bitmap() {
    if (!loaded_) return std::nullopt;
    return loaded_->mask;
}

}  // namespace quorvane::platform
