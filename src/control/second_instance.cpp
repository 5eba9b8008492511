/*
 * Handles a later start's arguments in the running instance: deep links first, then hand-off
 * links, and then the main window is restored and focused.
 */
#include "control/second_instance.h"

#include "control/handoff.h"
#include "platform/deep_link.h"

namespace quorvane {

void on_second_instance(const platform::AppHandle& app, std::vector<std::string> arguments,
                        std::string) {
    if (platform::DeepLink* deep_link = app->deep_link()) {
        deep_link->handle_cli_arguments(arguments);
    }
    handle_handoff_links(arguments);
    auto main = app->get_window("main");
    if (!main) return;
    main->unminimize();
    main->set_focus();
}

}  // namespace quorvane
