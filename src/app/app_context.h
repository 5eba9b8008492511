#pragma once

// The generated application context: the compiled-in configuration in the form the running
// program uses it. Assembled once at start-up, read-only afterwards.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/window_icon.h"
#include "platform/app.h"
#include "platform/icon_resource.h"
#include "update/semver.h"
#include "update/updater.h"

namespace quorvane {

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    std::string product_name;
    std::string identifier;
    PackageInfo package;
    std::vector<platform::WindowSettings> windows;
    std::vector<std::string> deep_link_schemes;
    UpdaterConfig updater;
    std::optional<RgbaIcon> default_icon;
};

// "#rrggbb" or "#rrggbbaa".
std::optional<platform::Color> parse_hex_color(std::string_view text);

// Reads the default window icon through `icon_resource`. A version that does not parse is a
// fatal condition.
AppContext assemble_app_context(platform::IconResource& icon_resource);

}  // namespace quorvane
