// GLib code.
#include "platform/desktop/main_loop.h"

#include <glib.h>

#include <utility>

namespace quorvane::platform::desktop {

bool MainLoop::post(std::function<void()> task) const {
    if (on_main_thread()) {
        task();
        return true;
    }
    bool schedule = false;
    {
        std::lock_guard guard(queue_->lock);
        if (queue_->ended) return false;
        queue_->tasks.push_back(std::move(task));
        schedule = !std::exchange(queue_->scheduled, true);
    }
    if (!schedule) return true;
    // An idle source always runs in the loop: invoking the context directly would run the task
    // on this thread while the main thread does not yet own the context.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            run_queued(*static_cast<std::shared_ptr<Queue>*>(data));
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Queue>(queue_),
        [](gpointer data) { delete static_cast<std::shared_ptr<Queue>*>(data); });
    return true;
}

void MainLoop::run_queued(const std::shared_ptr<Queue>& queue) {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard guard(queue->lock);
        tasks.swap(queue->tasks);
        queue->scheduled = false;
    }
    for (auto& task : tasks) task();
}

void MainLoop::end() const {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(queue_->lock);
        queue_->ended = true;
        dropped.swap(queue_->tasks);
    }
    // Destroyed outside the lock: a dropped call's promise breaks and its caller goes on.
}

}  // namespace quorvane::platform::desktop
