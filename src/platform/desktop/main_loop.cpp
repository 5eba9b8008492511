// GLib code.
#include "platform/desktop/main_loop.h"

#include <glib.h>

namespace quorvane::platform::desktop {

void MainLoop::post(std::function<void()> task) const {
    if (on_main_thread()) {
        task();
        return;
    }
    // An idle source always runs in the loop: invoking the context directly would run the task
    // on this thread while the main thread does not yet own the context.
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quorvane::platform::desktop
