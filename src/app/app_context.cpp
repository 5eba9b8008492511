/*
 * Builds the AppContext the program runs on from the generated configuration. The version must
 * parse as a semantic version, or the process aborts. A single main window is built from the
 * window fields, with its background parsed from hex text. The string views are copied into owned
 * strings, and the default icon is read through the given resource.
 */
#include "app/app_context.h"

#include <cstdio>
#include <cstdlib>

#include "app/app_config.h"

namespace quorvane {

namespace {

std::optional<std::uint8_t> hex_byte(std::string_view two) {
    unsigned value = 0;
    for (char c : two) {
        // Shifting before each digit builds the value left to right: "7f" gives 0x7, then 0x70 |
        // 0xf = 0x7f. Two digits stay within 255, so the cast loses nothing.
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return static_cast<std::uint8_t>(value);
}

// Copies each view into an owned string.
std::vector<std::string> strings(const std::vector<std::string_view>& views) {
    return {views.begin(), views.end()};
}

}  // namespace

std::optional<platform::Color> parse_hex_color(std::string_view text) {
    if (text.empty() || text.front() != '#') return std::nullopt;
    text.remove_prefix(1);
    if (text.size() != 6 && text.size() != 8) return std::nullopt;
    // Alpha defaults to 255, so "#rrggbb" is fully opaque.
    std::uint8_t channels[4] = {0, 0, 0, 255};
    // Six digits fill channels 0 to 2, and eight digits also fill alpha: "#11223380" gives alpha
    // 0x80.
    for (std::size_t i = 0; i * 2 < text.size(); ++i) {
        auto byte = hex_byte(text.substr(i * 2, 2));
        if (!byte) return std::nullopt;
        channels[i] = *byte;
    }
    return platform::Color{channels[0], channels[1], channels[2], channels[3]};
}

AppContext assemble_app_context(platform::IconResource& icon_resource) {
    const GeneratedConfig& config = generated_config();
    auto version = parse_semver(config.version);
    if (!version) {
        std::fprintf(stderr, "the configured version is not a semantic version: %.*s\n",
                     static_cast<int>(config.version.size()), config.version.data());
        // There is no context without a valid version, so start-up stops here.
        std::abort();
    }

    platform::WindowSettings main;
    main.label = config.window_label;
    main.url = config.window_url;
    main.title = config.window_title;
    main.size = {config.window_width, config.window_height};
    main.min_size = platform::LogicalSize{config.window_min_width, config.window_min_height};
    main.center = config.window_center;
    // A background that does not parse leaves the color absent instead of failing.
    main.background_color = parse_hex_color(config.window_background);

    AppContext context;
    context.product_name = config.product_name;
    context.identifier = config.identifier;
    // product_name serves both as the context's name and as the package name.
    context.package = {std::string(config.product_name), *version, std::string(config.authors),
                       std::string(config.description), std::string(config.package_name)};
    context.windows.push_back(std::move(main));
    context.deep_link_schemes = strings(config.deep_link_schemes);
    context.updater.endpoints = strings(config.updater_endpoints);
    context.updater.pubkey = config.updater_pubkey;
    context.updater.install_mode = config.updater_install_mode;
    context.default_icon = read_default_window_icon(icon_resource);
    return context;
}

}  // namespace quorvane
