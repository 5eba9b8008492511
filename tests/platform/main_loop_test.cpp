#include "platform/desktop/main_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvane::platform::desktop {
namespace {

// Runs the default main context until `done` holds.
template <class Done>
void iterate_until(Done done) {
    while (!done()) g_main_context_iteration(nullptr, FALSE);
}

TEST(MainLoopTest, CallsFromOtherThreadsRunOnTheMainThread) {
    MainLoop loop;
    std::atomic<bool> answered{false};
    std::thread::id ran_on;
    int result = 0;
    std::thread worker([&] {
        result = loop.call(
            [&] {
                ran_on = std::this_thread::get_id();
                return 7;
            },
            -1);
        answered = true;
    });
    iterate_until([&] { return answered.load(); });
    worker.join();
    EXPECT_EQ(result, 7);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainLoopTest, AfterTheEndNothingWaitsAndNothingRunsFromOtherThreads) {
    MainLoop loop;
    // A call made while the loop still runs but is no longer iterated: released by the end.
    std::atomic<int> waiting_result{0};
    std::atomic<bool> calling{false};
    std::thread waiting([&] {
        calling = true;
        waiting_result = loop.call([] { return 1; }, -1);
    });
    while (!calling) std::this_thread::yield();
    // Time for the worker to queue its call; the loop never runs it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    loop.end();
    waiting.join();
    EXPECT_EQ(waiting_result.load(), -1);

    std::atomic<bool> ran{false};
    int late = 0;
    bool posted = true;
    std::thread after([&] {
        late = loop.call([&] { return ran = true, 2; }, -1);
        posted = loop.post([&] { ran = true; });
    });
    after.join();
    for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(late, -1);
    EXPECT_FALSE(posted);
    EXPECT_FALSE(ran.load());

    // The main thread itself still runs its own work at once.
    EXPECT_EQ(loop.call([] { return 3; }, -1), 3);
}

}  // namespace
}  // namespace quorvane::platform::desktop
