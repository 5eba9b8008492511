/*
 * Checks that assemble_app_context yields the shipped configuration: product and package identity,
 * a single main window's geometry, colour and flags, the deep-link scheme, the updater endpoint
 * and mode, and the default icon taken from the embedded ICO. It also checks that parse_hex_color
 * rejects a missing '#', five digits and non-hex digits, and reads the last pair of an eight-digit
 * value as alpha.
 */
#include "app/app_context.h"

#include <gtest/gtest.h>

#include "app/assets.h"
#include "platform/desktop/ico_resource.h"

namespace quorvane {
namespace {

TEST(AppContext, CarriesTheConfiguredWindowAndFacilities) {
    platform::IcoIconResource icons(embedded_icon_ico());
    const AppContext context = assemble_app_context(icons);
    EXPECT_EQ(context.product_name, "Quorvane.AI");
    EXPECT_EQ(to_string(context.package.version), "0.1.32");
    EXPECT_EQ(context.package.name, "Quorvane.AI");
    EXPECT_EQ(context.package.description, "Quorvane.AI");

    ASSERT_EQ(context.windows.size(), 1u);
    const auto& main = context.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Quorvane.AI");
    EXPECT_EQ(main.size.width, 1440);
    EXPECT_EQ(main.size.height, 900);
    ASSERT_TRUE(main.min_size);
    EXPECT_EQ(main.min_size->width, 1024);
    EXPECT_EQ(main.min_size->height, 640);
    EXPECT_TRUE(main.center);
    ASSERT_TRUE(main.background_color);
    EXPECT_EQ(main.background_color->red, 9);
    EXPECT_EQ(main.background_color->green, 8);
    EXPECT_EQ(main.background_color->blue, 15);
    EXPECT_EQ(main.background_color->alpha, 255);
    EXPECT_TRUE(main.resizable && main.decorations && main.visible && main.focused);

    EXPECT_EQ(context.deep_link_schemes, std::vector<std::string>{"quorvane"});
    ASSERT_EQ(context.updater.endpoints.size(), 1u);
    // Only the scheme and the path suffix are pinned, so the host may vary while the placeholders
    // and the stable channel stay fixed.
    EXPECT_TRUE(context.updater.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(context.updater.endpoints[0].ends_with(
        "/api/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}?channel=stable"));
    // Only the key's text length is checked, not its content.
    EXPECT_EQ(context.updater.pubkey.size(), 152u);
    EXPECT_EQ(context.updater.install_mode, "passive");

    ASSERT_TRUE(context.default_icon);
    EXPECT_EQ(context.default_icon->width, 32u);
    // Four bytes per RGBA pixel: 32 × 32 × 4 = 4096 bytes.
    EXPECT_EQ(context.default_icon->rgba.size(), 32u * 32u * 4u);
}

TEST(AppContext, ParsesHexColours) {
    EXPECT_FALSE(parse_hex_color("09080f"));
    EXPECT_FALSE(parse_hex_color("#09080"));
    EXPECT_FALSE(parse_hex_color("#0908zz"));
    // The fourth pair "80" gives alpha 0x80, i.e. 128.
    auto translucent = parse_hex_color("#ffffff80");
    ASSERT_TRUE(translucent);
    EXPECT_EQ(translucent->alpha, 0x80);
}

}  // namespace
}  // namespace quorvane
