#pragma once

// The desktop implementation of the application framework: GTK 3 windows with WebKit2GTK 4.1
// webviews, the embedded assets served through a URI scheme of the application's own, the
// page-load hook, run events and the exit when the main window is closed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/app.h"
#include "platform/deep_link.h"
#include "platform/hotkey.h"
#include "platform/icon_resource.h"
#include "platform/single_instance.h"

namespace quorvane::platform::desktop {

// The URI scheme of the application's own pages: quorvane-app://localhost/<path>.
inline constexpr std::string_view kAppScheme = "quorvane-app";

struct AssetResponse {
    std::string content_type;
    std::string bytes;
};
// Answers the path of a request of the application origin (percent-encoded, with its leading
// "/"), or nothing for a not-found answer.
using AssetResolver = std::function<std::optional<AssetResponse>(std::string_view path)>;

struct DesktopAppOptions {
    std::vector<WindowSettings> windows;  // created when the event loop starts
    std::optional<RgbaIcon> default_icon;
    AssetResolver assets;
    // Registered first: a second start ends during the build.
    std::unique_ptr<SingleInstance> single_instance;
    SecondInstanceCallback on_second_instance;
    std::unique_ptr<DeepLink> deep_link;
    // Registered last; a refused registration fails the build.
    std::unique_ptr<GlobalHotkey> hotkey;
    HotkeyHandler on_hotkey;
    ManagedState state;
    PageLoadHook on_page_load;
    SetupHook setup;
};

class DesktopRuntime;

// Initialises the toolkit, then the facilities in their order; fails when no display can be
// opened or a facility fails. A second start ends the process here with exit code 0.
Result<std::shared_ptr<DesktopRuntime>> build_desktop_app(DesktopAppOptions options);

// Creates the configured windows, calls the setup hook, runs the event loop and ends the
// process with the exit code when the loop has ended. Never returns.
[[noreturn]] void run_desktop_app(std::shared_ptr<DesktopRuntime> runtime,
                                  RunEventHandler on_run_event);

}  // namespace quorvane::platform::desktop
