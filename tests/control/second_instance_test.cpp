/*
 * Checks on_second_instance against a recording app. The arguments of every second start go to the
 * app's deep-link facility, a valid hand-off link is written to handoff.json, and the window
 * labelled main is unminimised and then focused. Each test gets its own data folder and a fresh
 * app that holds a main window.
 */
#include "control/second_instance.h"

#include <gtest/gtest.h>

#include "platform/testing/recording_app.h"
#include "support/scoped.h"

namespace quorvane {
namespace {

using platform::WindowSettings;
using platform::testing::RecordingApp;
using Arguments = std::vector<std::string>;

class SecondInstanceTest : public ::testing::Test {
  protected:
    // The main window must exist for the unminimize and set_focus entries; one test closes it to
    // check that the arguments are still handled.
    SecondInstanceTest() {
        WindowSettings main;
        main.label = "main";
        app->add_window(main);
    }

    std::filesystem::path handoff() const { return data.data_dir() / "handoff.json"; }

    testing::ScopedDataDir data;
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
};

TEST_F(SecondInstanceTest, LinkIsHandedToTheDeepLinkWrittenAndTheMainWindowComesForward) {
    const Arguments arguments{"/opt/quorvane-ai", "quorvane://handoff/pr_x1"};
    on_second_instance(app, arguments, "/home/user");
    // The deep-link facility receives the whole argument list unchanged, program path included.
    EXPECT_EQ(app->deep_link_facility->handled, std::vector<Arguments>{arguments});
    EXPECT_EQ(testing::read_file(handoff()), R"({"id":"pr_x1"})");
    EXPECT_EQ(app->log.entries(),
              (std::vector<std::string>{"main: unminimize", "main: set_focus"}));
}

TEST_F(SecondInstanceTest, WithoutArgumentsNothingIsWrittenAndTheWindowStillComesForward) {
    // With only the program path, no data folder is created, yet the window is still brought
    // forward.
    on_second_instance(app, {"/opt/quorvane-ai"}, "");
    EXPECT_FALSE(std::filesystem::exists(data.data_dir()));
    EXPECT_EQ(app->log.entries(),
              (std::vector<std::string>{"main: unminimize", "main: set_focus"}));
}

TEST_F(SecondInstanceTest, WithoutMainWindowTheArgumentsAreStillHandled) {
    app->close_window("main");
    // The leading space and the trailing slashes are trimmed, so the stored id is pr_y.
    on_second_instance(app, {"/opt/quorvane-ai", " quorvane://handoff/pr_y// "}, "/");
    EXPECT_EQ(app->deep_link_facility->handled.size(), 1u);
    EXPECT_EQ(testing::read_file(handoff()), R"({"id":"pr_y"})");
    // Without a window, no window calls are logged, but the hand-off file is still written.
    EXPECT_TRUE(app->log.entries().empty());
}

TEST_F(SecondInstanceTest, BadLinksAreSkippedSilently) {
    // Each link breaks one rule: scheme case, prefix case, a space, a percent escape, a dot, a
    // non-ASCII byte pair, or an id of 65 characters.
    on_second_instance(
        app,
        {"/opt/quorvane-ai", "Quorvane://handoff/pr_a", "quorvane://handoff/PR_a",
         "quorvane://handoff/pr_a b", "quorvane://handoff/pr_a%20", "quorvane://handoff/pr_a.b",
         "quorvane://handoff/pr_\xc3\xa5", "quorvane://handoff/pr_" + std::string(62, 'x')},
        "/");
    EXPECT_FALSE(std::filesystem::exists(handoff()));
    EXPECT_EQ(app->log.entries(),
              (std::vector<std::string>{"main: unminimize", "main: set_focus"}));
}

}  // namespace
}  // namespace quorvane
