/*
 * Tests the ICO reader: read_ico_directory parses the entry table, pick_ico_entry chooses an entry
 * for a wanted size, decode_ico_image decodes one entry, and IcoIconResource with
 * read_default_window_icon turns a file into top-down RGBA. Small helpers build ICO files byte by
 * byte in little-endian order, so tests can feed valid, malformed, truncated and random input. The
 * embedded shipped icon is checked for its sizes, its mask and its look.
 */
#include "platform/desktop/ico_resource.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "app/assets.h"
#include "app/window_icon.h"

namespace quorvane::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian writes into a buffer that must already be long enough; nothing grows it.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = v & 0xff;
    b[at + 1] = v >> 8;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xff;
}

// An ICO file with one image per body, the directory naming each body's size.
Bytes make_ico(const std::vector<std::pair<int, Bytes>>& images) {
    // A 6-byte header, then a 16-byte entry per image; bodies go after the table.
    Bytes ico(6 + 16 * images.size());
    // Type 1 marks an icon; the "not an icon" case below uses type 2.
    put16(ico, 2, 1);
    put16(ico, 4, static_cast<std::uint16_t>(images.size()));
    for (std::size_t i = 0; i < images.size(); ++i) {
        const auto& [size, body] = images[i];
        const std::size_t at = 6 + 16 * i;
        // Width and height are single bytes, so 256 and above are stored as 0.
        ico[at] = ico[at + 1] = size >= 256 ? 0 : size;
        put16(ico, at + 4, 1);
        put16(ico, at + 6, 32);
        put32(ico, at + 8, static_cast<std::uint32_t>(body.size()));
        // Each body's offset is the file size just before that body is appended: 6 + 16 = 22 for a
        // single image.
        put32(ico, at + 12, static_cast<std::uint32_t>(ico.size()));
        ico.insert(ico.end(), body.begin(), body.end());
    }
    return ico;
}

// A 40-byte bitmap info header: size, width, height field, planes and bit count, the rest zero.
// The height field covers the colour image and the AND mask, so it is twice the image height, 4
// for a 2 x 2 image.
Bytes dib_header(int width, int height_field, int bit_count) {
    Bytes b(40);
    put32(b, 0, 40);
    put32(b, 4, static_cast<std::uint32_t>(width));
    put32(b, 8, static_cast<std::uint32_t>(height_field));
    put16(b, 12, 1);
    put16(b, 14, static_cast<std::uint16_t>(bit_count));
    return b;
}

// A 2 x 2 32-bit image without alpha. Bottom-up rows: the first row in the file is the lowest.
// The mask (bit set = transparent) clears the top-right and bottom-left pixels.
Bytes two_by_two_without_alpha() {
    Bytes b = dib_header(2, 4, 32);
    const Bytes pixels = {
        10, 11, 12, 0, 20, 21, 22, 0,  // bottom row: (0,1) (1,1)
        30, 31, 32, 0, 40, 41, 42, 0,  // top row: (0,0) (1,0)
    };
    b.insert(b.end(), pixels.begin(), pixels.end());
    // Each mask row is padded to 4 bytes; bit 7 of the first byte is the leftmost pixel, so 0x80
    // marks x = 0 and 0x40 marks x = 1.
    const Bytes mask = {0x80, 0, 0, 0,   // bottom row: left transparent
                        0x40, 0, 0, 0};  // top row: right transparent
    b.insert(b.end(), mask.begin(), mask.end());
    return b;
}

std::span<const std::uint8_t> shipped_ico() {
    return embedded_icon_ico();
}

TEST(Ico, ShippedIconHasSix32BitSizesThatDecode) {
    auto entries = read_ico_directory(shipped_ico());
    ASSERT_TRUE(entries);
    std::vector<int> sizes;
    for (const IcoEntry& entry : *entries) {
        sizes.push_back(entry.width);
        EXPECT_EQ(entry.height, entry.width);
        EXPECT_EQ(entry.bit_count, 32);
        auto decoded = decode_ico_image(shipped_ico(), entry);
        ASSERT_TRUE(decoded) << entry.width;
        ASSERT_TRUE(decoded->color);
        EXPECT_EQ(decoded->color->width, entry.width);
        EXPECT_EQ(decoded->color->pixels.size(), std::size_t(entry.width) * entry.width * 4);
        // The mask agrees with the alpha: set where the pixel is mostly transparent.
        const auto& color = decoded->color->pixels;
        const auto& mask = decoded->mask.pixels;
        ASSERT_EQ(mask.size(), color.size());
        for (std::size_t i = 0; i < color.size(); i += 4) {
            // Mask bit and alpha agree: set exactly where alpha is below 128.
            ASSERT_EQ(mask[i] != 0, color[i + 3] < 128) << entry.width << " at " << i / 4;
        }
        // Rounded corners are clear; the middle is opaque.
        EXPECT_EQ(color[3], 0);
        // Pixel index of the centre: for width 32, 32 * 16 + 16 = 528.
        const std::size_t middle = (std::size_t(entry.width) * (entry.width / 2) + entry.width / 2);
        EXPECT_EQ(color[middle * 4 + 3], 255);
    }
    // The directory lists these sizes in this order.
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

TEST(Ico, PicksExactThenNearestLargerThenLargest) {
    // By index: 0 e16, 1 e32low (8-bit), 2 e32, 3 e48, 4 e256.
    const IcoEntry e16{16, 16, 32, 0, 0}, e32{32, 32, 32, 0, 0}, e32low{32, 32, 8, 0, 0},
        e48{48, 48, 32, 0, 0}, e256{256, 256, 32, 0, 0};
    const std::vector<IcoEntry> entries = {e16, e32low, e32, e48, e256};
    // Traced: 32 gives 2, the 32-bit entry over the 8-bit one of the same size; 20 rounds up to
    // 32; 33 and 32x40 give 48, since the larger side must fit; 49 and 512 give the largest; 1
    // gives 16.
    const std::pair<std::pair<int, int>, std::size_t> cases[] = {
        {{16, 16}, 0}, {{32, 32}, 2},   {{20, 20}, 2}, {{33, 33}, 3},
        {{49, 49}, 4}, {{512, 512}, 4}, {{32, 40}, 3}, {{1, 1}, 0},
    };
    for (const auto& [size, expected] : cases) {
        EXPECT_EQ(pick_ico_entry(entries, size.first, size.second), expected)
            << size.first << "x" << size.second;
    }
    const std::vector<IcoEntry> small = {e16, e32};
    // With nothing large enough the largest is taken; an empty list gives no index.
    EXPECT_EQ(pick_ico_entry(small, 64, 64), 1u);
    EXPECT_FALSE(pick_ico_entry({}, 32, 32));
}

TEST(Ico, DefaultWindowIconFromTheShippedIcon) {
    IcoIconResource resource(shipped_ico());
    auto icon = read_default_window_icon(resource);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
    EXPECT_EQ(icon->rgba[3], 0);  // corner
    // The middle row crosses the ring of the mark: some violet pixel, red and blue over green.
    bool violet = false;
    for (std::size_t x = 0; x < 32; ++x) {
        // Row 16, in RGBA order: violet here means opaque with red and blue each more than 40
        // above green.
        const std::uint8_t* p = &icon->rgba[(16 * 32 + x) * 4];
        violet = violet || (p[3] == 255 && p[0] > p[1] + 40 && p[2] > p[1] + 40);
    }
    EXPECT_TRUE(violet);
    // Reading the icon leaves the resource without its colour bitmap.
    EXPECT_FALSE(resource.has_color_bitmap());  // released
}

TEST(Ico, NearestLargerSizeIsServedAtItsOwnSize) {
    // A 40 x 40 request gets the 48 entry, returned at 48 and not scaled down.
    IcoIconResource resource(shipped_ico(), {40, 40});
    auto icon = read_default_window_icon(resource);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 48u);
}

TEST(Ico, ImageWithoutAlphaGetsItsTransparencyFromTheAndMask) {
    const Bytes ico = make_ico({{2, two_by_two_without_alpha()}});
    IcoIconResource resource(ico, {2, 2});
    auto icon = read_default_window_icon(resource);
    ASSERT_TRUE(icon);
    // Output is top-down and RGB, so (30,31,32) becomes 32,31,30. Alpha is 255 where the mask bit
    // is clear and 0 where it is set: the top-right and bottom-left pixels.
    EXPECT_EQ(icon->rgba, (Bytes{32, 31, 30, 255, 42, 41, 40, 0,  //
                                 12, 11, 10, 0, 22, 21, 20, 255}));
}

TEST(Ico, MonochromeImageHasNoColourBitmap) {
    // A 1-bit 8 x 8 image: height field 16 and a two-colour palette.
    Bytes body = dib_header(8, 16, 1);
    const Bytes palette = {0, 0, 0, 0, 255, 255, 255, 0};
    body.insert(body.end(), palette.begin(), palette.end());
    body.resize(body.size() + 2 * 8 * 4);  // XOR and AND rows, 4 bytes each
    const Bytes ico = make_ico({{8, body}});
    IcoIconResource resource(ico, {8, 8});
    // Loading succeeds, but with no colour bitmap there is nothing for a window icon.
    ASSERT_TRUE(resource.load_icon(8, 8));
    EXPECT_FALSE(resource.has_color_bitmap());
    EXPECT_FALSE(resource.read_color_bitmap());
    resource.release();
    EXPECT_FALSE(read_default_window_icon(resource));
}

TEST(Ico, EveryTruncationOfTheShippedIconFailsToLoad) {
    const Bytes full(shipped_ico().begin(), shipped_ico().end());
    std::vector<std::size_t> lengths;
    // Every length under 200 covers the header, the directory and the start of the first image.
    for (std::size_t n = 0; n < 200; ++n) lengths.push_back(n);
    // Longer prefixes are sampled every 997 bytes, plus the one just a byte short; none is the
    // whole file.
    for (std::size_t n = 200; n < full.size(); n += 997) lengths.push_back(n);
    lengths.push_back(full.size() - 1);
    for (std::size_t n : lengths) {
        // A copy of exactly n bytes, so that reading past it is a heap overflow for sanitizers.
        const Bytes prefix(full.begin(), full.begin() + n);
        IcoIconResource resource(prefix);
        EXPECT_FALSE(resource.load_icon(32, 32)) << n;
        EXPECT_FALSE(read_default_window_icon(resource)) << n;
    }
}

TEST(Ico, MalformedImagesFailToLoad) {
    // The body is cut or zero-padded to body_size. A complete 2 x 2 32-bit body is 40 + 16 + 8 =
    // 64 bytes, so the negative-height row fails on the sign alone.
    auto with_header = [](int width, int height_field, int bit_count, std::size_t body_size) {
        Bytes body = dib_header(width, height_field, bit_count);
        body.resize(body_size, 0);
        return make_ico({{width, body}});
    };
    const std::pair<const char*, Bytes> cases[] = {
        {"negative height", with_header(2, -4, 32, 40 + 16 + 8)},
        {"odd height", with_header(2, 3, 32, 40 + 200)},
        {"zero width", with_header(0, 4, 32, 40 + 200)},
        {"huge width", with_header(0x7fffffff, 4, 32, 40 + 200)},
        {"huge height", with_header(2, 0x7ffffffe, 32, 40 + 200)},
        {"24 bits", with_header(2, 4, 24, 40 + 200)},
        {"pixels cut short", with_header(2, 4, 32, 40 + 16 + 7)},
        {"mask cut short", with_header(2, 4, 32, 40 + 16 + 4)},
        {"header only", with_header(2, 4, 32, 40)},
        {"PNG image", make_ico({{2, Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0}}})},
        {"not an icon", Bytes{0, 0, 2, 0, 1, 0}},
        {"no images", Bytes{0, 0, 1, 0, 0, 0}},
    };
    for (const auto& [name, ico] : cases) {
        IcoIconResource resource(ico, {2, 2});
        EXPECT_FALSE(resource.load_icon(2, 2)) << name;
    }

    Bytes header_too_big = make_ico({{2, two_by_two_without_alpha()}});
    // Byte 22 is where the single body starts, the header's own size field.
    put32(header_too_big, 22, 0xfffffff0);  // the DIB header claims more than the image holds
    EXPECT_FALSE(IcoIconResource(header_too_big).load_icon(2, 2));

    Bytes offset_overflow = make_ico({{2, two_by_two_without_alpha()}});
    // Byte 18 (6 + 12) is the first entry's offset; 0xffffffff makes offset plus size pass the
    // 32-bit range.
    put32(offset_overflow, 6 + 12, 0xffffffff);
    EXPECT_FALSE(read_ico_directory(offset_overflow));
}

TEST(Ico, RandomBytesNeverCrash) {
    // A fixed seed makes every run feed the same bytes.
    std::mt19937 random(1234);
    const Bytes valid = make_ico({{2, two_by_two_without_alpha()}});
    for (int round = 0; round < 2000; ++round) {
        Bytes bytes = valid;
        // Damage a few bytes, or replace the whole file by noise of a random length.
        if (round % 2 == 0) {
            for (int k = 0; k < 3; ++k) bytes[random() % bytes.size()] = random() & 0xff;
        } else {
            bytes.resize(random() % 128);
            for (auto& b : bytes) b = random() & 0xff;
            // Noise keeps the zero field and the icon type so that reading gets past the first
            // header check.
            if (bytes.size() >= 4) bytes[0] = bytes[1] = 0, bytes[2] = 1, bytes[3] = 0;
        }
        IcoIconResource resource(bytes, {2, 2});
        auto icon = read_default_window_icon(resource);
        if (icon) {
            // Any icon that does come out must hold exactly width * height * 4 bytes.
            EXPECT_EQ(icon->rgba.size(), std::size_t(icon->width) * icon->height * 4);
        }
    }
}

}  // namespace
}  // namespace quorvane::platform
