#pragma once

// Carries work to the toolkit's main loop: the main thread alone touches windows.

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

namespace quorvane::platform::desktop {

class MainLoop {
  public:
    // The thread that constructs the loop is the main thread.
    MainLoop() : main_thread_(std::this_thread::get_id()) {}

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

    // Runs `task` on the main thread without waiting for it; at once when already there.
    void post(std::function<void()> task) const;

    // Runs `task` on the main thread and waits for its result.
    template <class Task>
    auto call(Task task) const -> std::invoke_result_t<Task&> {
        if (on_main_thread()) return task();
        using Value = std::invoke_result_t<Task&>;
        auto packaged = std::make_shared<std::packaged_task<Value()>>(std::move(task));
        auto result = packaged->get_future();
        post([packaged] { (*packaged)(); });
        return result.get();
    }

  private:
    std::thread::id main_thread_;
};

}  // namespace quorvane::platform::desktop
