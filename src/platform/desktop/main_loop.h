#pragma once

// Carries work to the toolkit's main loop: the main thread alone touches windows.
//
// Once the loop has ended (the exit, a background thread still running), nothing is carried
// there any more: work asked for from another thread is dropped, and a caller that would wait
// for an answer gets its fallback at once instead of waiting for a loop that is gone.

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "common/result.h"

namespace quorvane::platform::desktop {

class MainLoop {
  public:
    // The thread that constructs the loop is the main thread.
    MainLoop() : main_thread_(std::this_thread::get_id()), queue_(std::make_shared<Queue>()) {}

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

    // Runs `task` on the main thread without waiting for it; at once when already there.
    // False when the task was dropped because the loop has ended.
    bool post(std::function<void()> task) const;

    // Main thread, after the loop has returned: later work from other threads is dropped, and
    // work still queued is dropped too, which releases anyone waiting for it.
    void end() const;

    // Runs `task` on the main thread and waits for its result; `if_ended` when the loop has
    // ended before the task could run.
    template <class Task, class Value = std::invoke_result_t<Task&>>
    Value call(Task task, Value if_ended) const {
        if (on_main_thread()) return task();
        auto packaged = std::make_shared<std::packaged_task<Value()>>(std::move(task));
        auto result = packaged->get_future();
        if (!post([packaged] { (*packaged)(); })) return if_ended;
        packaged.reset();  // a dropped task now breaks the promise
        try {
            return result.get();
        } catch (const std::future_error&) {
            return if_ended;
        }
    }

    // The fallback is an empty answer, or a Result's error.
    template <class Task>
    auto call(Task task) const -> std::invoke_result_t<Task&> {
        using Value = std::invoke_result_t<Task&>;
        if constexpr (std::is_default_constructible_v<Value>) {
            return call(std::move(task), Value{});
        } else {
            return call(std::move(task), Value(make_error("the event loop has ended")));
        }
    }

  private:
    struct Queue {
        std::mutex lock;
        std::deque<std::function<void()>> tasks;
        bool ended = false;
        bool scheduled = false;
    };
    static void run_queued(const std::shared_ptr<Queue>& queue);

    std::thread::id main_thread_;
    std::shared_ptr<Queue> queue_;
};

}  // namespace quorvane::platform::desktop
