/*
 * Checks handoff_id and handle_handoff_links. handoff_id accepts only the exact lower-case scheme
 * and path followed by an id that starts with pr_, uses letters, digits, hyphen or underscore, and
 * is at most 64 characters long. Surrounding white space, including non-ASCII spaces, and trailing
 * slashes are stripped first. handle_handoff_links writes the first accepted id as JSON to
 * handoff.json in the data folder, and it creates no folder when no argument is accepted.
 */
#include "control/handoff.h"

#include <gtest/gtest.h>

#include "support/scoped.h"

namespace quorvane {
namespace {

TEST(HandoffId, AcceptsOnlyWellFormedLinks) {
    // The three prefix characters plus 61 give an id of 64, the longest accepted; one more letter
    // is rejected.
    const std::string id64 = "pr_" + std::string(61, 'a');
    struct Case {
        std::string argument;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"quorvane://handoff/pr_abc", "pr_abc"},
        {"  quorvane://handoff/pr_abc//  ", "pr_abc"},
        {"\u3000\tquorvane://handoff/pr_A-z_9\u00a0", "pr_A-z_9"},
        {"quorvane://handoff/pr_", "pr_"},
        {"quorvane://handoff/" + id64, id64},
        {"quorvane://handoff/" + id64 + "a", std::nullopt},
        {"quorvane://handoff/pr_abc /", std::nullopt},
        {"Quorvane://handoff/pr_abc", std::nullopt},
        {"quorvane://Handoff/pr_abc", std::nullopt},
        {"quorvane://handoff/PR_abc", std::nullopt},
        {"quorvane://handoff/pr", std::nullopt},
        {"quorvane://handoff/", std::nullopt},
        {"quorvane://handoff/pr_a/b", std::nullopt},
        {"quorvane://handoff/pr_a?b", std::nullopt},
        {"quorvane://handoff/pr_a%20", std::nullopt},
        {"quorvane://handoff/pr_a b", std::nullopt},
        {"quorvane://handoff/pr_a.b", std::nullopt},
        {"quorvane://handoff/pr_\u00e5", std::nullopt},
        {"quorvane://handoff/pr_\xff", std::nullopt},
        {"/usr/bin/quorvane-ai", std::nullopt},
    };
    for (const auto& c : cases) {
        // The argument is streamed so that a failure names its case.
        EXPECT_EQ(handoff_id(c.argument), c.id) << c.argument;
    }
}

TEST(HandoffLinks, WritesTheFirstValidLinkOnly) {
    testing::ScopedDataDir dir;
    handle_handoff_links({"/usr/bin/quorvane-ai", "quorvane://handoff/bad",
                          "quorvane://handoff/pr_A", "quorvane://handoff/pr_B"});
    // The program path and the id without the pr_ prefix are skipped, and pr_A wins over pr_B.
    EXPECT_EQ(testing::read_file(dir.data_dir() / "handoff.json"), R"({"id":"pr_A"})");
}

TEST(HandoffLinks, WithoutALinkTouchesNothing) {
    testing::ScopedDataDir dir;
    handle_handoff_links({"/usr/bin/quorvane-ai", "--flag", "quorvane://handoff/x"});
    EXPECT_FALSE(std::filesystem::exists(dir.data_dir()));
}

}  // namespace
}  // namespace quorvane
