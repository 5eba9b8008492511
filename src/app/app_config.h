/*
 * Declares the compiled-in application settings as one struct of string views, numbers and lists,
 * reached through generated_config(). assemble_app_context reads it once and copies what it needs
 * into owned strings.
 */
#pragma once

// The literals of the application configuration file, as the build wrote them.

#include <string_view>
#include <vector>

namespace quorvane {

struct GeneratedConfig {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
    std::string_view frontend_dist;
    std::string_view window_label;
    std::string_view window_url;
    std::string_view window_title;
    double window_width;
    double window_height;
    // These become a platform::LogicalSize, the minimum size of the main window.
    double window_min_width;
    double window_min_height;
    bool window_center;
    std::string_view window_background;
    std::vector<std::string_view> deep_link_schemes;
    std::vector<std::string_view> updater_endpoints;
    std::string_view updater_pubkey;
    std::string_view updater_install_mode;
};

const GeneratedConfig& generated_config();

}  // namespace quorvane
