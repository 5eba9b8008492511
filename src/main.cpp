// The program's entry and its start-up order.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "app/app_context.h"
#include "app/assets.h"
#include "app/run_events.h"
#include "control/handoff.h"
#include "control/second_instance.h"
#include "control/stop_hotkey.h"
#include "platform/desktop/deep_link_xdg.h"
#include "platform/desktop/desktop_app.h"
#include "platform/desktop/hotkey_x11.h"
#include "platform/desktop/ico_resource.h"
#include "platform/desktop/single_instance_posix.h"
#include "platform/process.h"
#include "platform/process_start.h"
#include "platform/thread.h"
#include "service/local_service.h"
#include "service/port.h"
#include "service/setup.h"
#include "service/text.h"
#include "update/facility.h"
#include "update/pending_update.h"

namespace {

using namespace quorvane;

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

[[noreturn]] void fail_build(const std::string& error) {
    std::fprintf(stderr, "kunde inte bygga Quorvane.AI: %s\n", error.c_str());
    platform::end_process_now(1);
}

platform::desktop::AssetResponse to_response(ServedAsset asset) {
    return {std::move(asset.content_type), std::move(asset.bytes)};
}

}  // namespace

int main(int argc, char** argv) {
    platform::prepare_process_start();

    // 1. A hand-off link on the command line becomes handoff.json before anything else.
    {
        std::vector<std::string> arguments;
        for (int i = 0; i < argc; ++i) arguments.push_back(utf8_lossy(argv[i]));
        handle_handoff_links(arguments);
    }
    // The installer relaunches the shell with these as they came, the program path left out.
    std::vector<std::string> start_arguments(argv + std::min(argc, 1), argv + argc);

    // 2-3. The facilities, in their order: single instance, deep link, updater, hotkey.
    platform::desktop::DesktopAppOptions options;
    // The single-instance facility keeps the arguments for a hand-over to the first instance,
    // as they came: text made of bytes that are not UTF-8 would be up to three times as long.
    options.single_instance = std::make_unique<platform::PosixSingleInstance>(
        std::string(generated_config().identifier), std::vector<std::string>(argv, argv + argc));
    options.on_second_instance = on_second_instance;
    options.deep_link = std::make_unique<platform::XdgDeepLink>(
        std::string(generated_config().identifier),
        std::vector<std::string>(generated_config().deep_link_schemes.begin(),
                                 generated_config().deep_link_schemes.end()));
    auto updater = std::make_shared<UpdaterFacility>();
    options.state.manage(updater);
    options.hotkey = std::make_unique<platform::X11Hotkey>(STOP_HOTKEY);
    options.on_hotkey = [](const platform::AppHandle& app, const platform::Shortcut& shortcut,
                           platform::HotkeyState state) { on_stop_hotkey(app, shortcut, state); };

    // 4. The managed states, both empty.
    options.state.manage(std::make_shared<LocalService>());
    options.state.manage(std::make_shared<PendingUpdate>());

    // 5. The generated application context, on a thread with a stack of its own.
    std::optional<AppContext> context;
    platform::IcoIconResource icon_resource(embedded_icon_ico());
    if (auto started = platform::run_on_thread_with_stack(
            kContextStackBytes, [&] { context = assemble_app_context(icon_resource); });
        !started) {
        std::fprintf(stderr, "kunde inte starta kontexttråden: %s\n", started.error().c_str());
        return 1;
    }

    // 6-7. The build, with the page-load hook and the setup hook.
    options.windows = context->windows;
    options.default_icon = context->default_icon;
    options.assets = [](std::string_view path) -> std::optional<platform::desktop::AssetResponse> {
        auto asset = serve_asset(path);
        if (!asset) return std::nullopt;
        return to_response(std::move(*asset));
    };
    // The updater facility takes its endpoint, key and install mode from the context.
    configure_updater(*updater, context->package.version, context->updater,
                      std::move(start_arguments));
    options.on_page_load = publish_port;
    options.setup = [](const platform::AppHandle& app) { return setup(app); };
    auto app = platform::desktop::build_desktop_app(std::move(options));
    if (!app) fail_build(app.error());

    // 8. The event loop takes over the main thread; the process ends inside it.
    platform::desktop::run_desktop_app(std::move(app.value()), on_run_event);
}
