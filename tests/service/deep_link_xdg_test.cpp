/*
 * Checks the desktop deep-link registration inside a throwaway home, where each test points HOME
 * and the XDG variables into a fresh temporary directory. Every test builds an XdgDeepLink whose
 * locator names a fixed executable, calls register_all and inspects what it leaves on disk. The
 * rows cover quoting of the Exec value, the entry file and the default-handler line in
 * mimeapps.list, and reruns that leave unchanged files untouched. They also cover a symlinked or
 * restricted mimeapps.list, a FIFO in its place, the fallbacks under HOME, a real gio lookup, and
 * which command-line arguments become the current link.
 */
#include "platform/desktop/deep_link_xdg.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "support/scoped.h"

namespace quorvane {
namespace {

using platform::XdgDeepLink;
using testing::read_file;
using testing::ScopedEnv;
using testing::ScopedTempDir;

// The entry's file name is this identifier with .desktop appended, which is why the expected
// default reads ai.quorvane.desktop.desktop.
constexpr const char* IDENTIFIER = "ai.quorvane.desktop";

// HOME and the XDG folders of a throwaway user.
class IsolatedDesktop {
  public:
    // Members are initialised in declaration order, so root_ must be declared before the ScopedEnv
    // members, which read its path. XDG_DATA_DIRS is pointed inside the temporary root as well,
    // keeping the data search path off the machine's own folders.
    IsolatedDesktop()
        : home_("HOME", root_.path().string()),
          data_("XDG_DATA_HOME", (root_.path() / "data").string()),
          config_("XDG_CONFIG_HOME", (root_.path() / "config").string()),
          dirs_("XDG_DATA_DIRS", (root_.path() / "system").string()) {}
    // Where register_all is expected to write the entry: the applications folder under
    // XDG_DATA_HOME.
    std::filesystem::path entry() const {
        return root_.path() / "data" / "applications" / (std::string(IDENTIFIER) + ".desktop");
    }
    // Expected directly under XDG_CONFIG_HOME, not in a subfolder.
    std::filesystem::path mimeapps() const { return root_.path() / "config" / "mimeapps.list"; }
    const std::filesystem::path& root() const { return root_.path(); }

  private:
    ScopedTempDir root_;
    // Destroyed in reverse order: the four environment variables first, then the temporary
    // directory.
    ScopedEnv home_, data_, config_, dirs_;
};

// The path is captured by value and handed back on every call, whether or not anything exists
// there, so most tests need no real executable.
XdgDeepLink::ExecutableLocator located(std::filesystem::path path) {
    return [path]() -> Result<std::filesystem::path> { return path; };
}

// A plain path is left as it is, and a space or single quote only forces double quotes around it.
// Inside the quotes, each $, " and ` gets a doubled backslash in front, and a backslash becomes
// four. A % is doubled to %% even when no quotes are needed.
TEST(DesktopExecArgument, Table) {
    struct Case {
        std::string argument, expected;
    } cases[] = {
        {"/opt/quorvane/quorvane-ai", "/opt/quorvane/quorvane-ai"},
        {"/home/a b/quorvane-ai", "\"/home/a b/quorvane-ai\""},
        {"/x/$y", R"("/x/\\$y")"},
        {"/x/\"q\"", R"("/x/\\"q\\"")"},
        {"/x/a\\b", R"("/x/a\\\\b")"},
        {"/x/100%", "/x/100%%"},
        {"/x/it's", "\"/x/it's\""},
        {"/x/`cmd`", R"("/x/\\`cmd\\`")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::desktop_exec_argument(c.argument), c.expected) << c.argument;
    }
}

// The existing mimeapps.list holds another application's default for the scheme, an unrelated
// default and a second section, so the test shows what is replaced and what is kept.
TEST(XdgDeepLinkTest, RegistersTheEntryAndMakesItTheDefault) {
    IsolatedDesktop desktop;
    std::filesystem::create_directories(desktop.mimeapps().parent_path());
    testing::write_file(desktop.mimeapps(),
                        "[Default Applications]\n"
                        "text/html=browser.desktop\n"
                        "x-scheme-handler/quorvane=someone-else.desktop\n"
                        "\n"
                        "[Added Associations]\n"
                        "image/png=viewer.desktop;\n");
    // The space in this path is what makes the expected Exec value quoted.
    XdgDeepLink link(IDENTIFIER, {"quorvane"}, located("/opt/Quorvane AI/quorvane-ai"));
    ASSERT_TRUE(link.register_all().ok());

    EXPECT_EQ(read_file(desktop.entry()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Quorvane.AI\n"
              "Exec=\"/opt/Quorvane AI/quorvane-ai\" %u\n"
              "MimeType=x-scheme-handler/quorvane;\n"
              "NoDisplay=true\n"
              "Terminal=false\n");
    // The other application's default is replaced, not kept beside the new line. The new line goes
    // first in its section, and every other line and section passes through in order.
    EXPECT_EQ(read_file(desktop.mimeapps()),
              "[Default Applications]\n"
              "x-scheme-handler/quorvane=ai.quorvane.desktop.desktop\n"
              "text/html=browser.desktop\n"
              "\n"
              "[Added Associations]\n"
              "image/png=viewer.desktop;\n");

    // Renewed at every start without piling up lines.
    ASSERT_TRUE(link.register_all().ok());
    const std::string again = read_file(desktop.mimeapps());
    // find and rfind meet at the same offset only when the key occurs exactly once.
    EXPECT_EQ(again.find("x-scheme-handler/quorvane="), again.rfind("x-scheme-handler/quorvane="));
}

// The inode and modification time of a file: both change when it is written again.
std::pair<ino_t, std::int64_t> identity(const std::filesystem::path& path) {
    // Zero-initialised, so a failed stat yields zeros instead of indeterminate values.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Seconds and nanoseconds folded into one 64-bit count; for example, 2 s and 5 ns give
    // 2000000005.
    return {info.st_ino, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

TEST(XdgDeepLinkTest, UnchangedFilesAreNotRewritten) {
    IsolatedDesktop desktop;
    XdgDeepLink link(IDENTIFIER, {"quorvane"}, located("/opt/q/quorvane-ai"));
    ASSERT_TRUE(link.register_all().ok());
    // Back-dated, so that a rewrite would show even within the clock's resolution.
    for (const auto& file : {desktop.entry(), desktop.mimeapps()}) {
        // Moving both times an hour back means any rewrite would show a clearly later time, even
        // on a file system with a coarse clock.
        std::filesystem::last_write_time(
            file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    const auto entry_before = identity(desktop.entry());
    const auto mimeapps_before = identity(desktop.mimeapps());

    ASSERT_TRUE(link.register_all().ok());
    // An unchanged inode and time show that the second run wrote neither file, not even as a
    // replacement with equal content.
    EXPECT_EQ(identity(desktop.entry()), entry_before);
    EXPECT_EQ(identity(desktop.mimeapps()), mimeapps_before);

    // Another executable path changes the entry, and only the entry.
    XdgDeepLink moved(IDENTIFIER, {"quorvane"}, located("/opt/elsewhere/quorvane-ai"));
    ASSERT_TRUE(moved.register_all().ok());
    // This path has no space, so the expected Exec value stays unquoted.
    EXPECT_NE(identity(desktop.entry()), entry_before);
    EXPECT_NE(read_file(desktop.entry()).find("Exec=/opt/elsewhere/quorvane-ai %u\n"),
              std::string::npos);
    // mimeapps.list already names the same entry file name, so only the entry is expected to
    // change.
    EXPECT_EQ(identity(desktop.mimeapps()), mimeapps_before);
}

TEST(XdgDeepLinkTest, LinkedMimeappsIsUpdatedAtItsTargetKeepingItsMode) {
    IsolatedDesktop desktop;
    const auto dotfiles = desktop.root() / "dotfiles";
    std::filesystem::create_directories(dotfiles);
    std::filesystem::create_directories(desktop.mimeapps().parent_path());
    const auto target = dotfiles / "mimeapps.list";
    testing::write_file(target, "[Default Applications]\ntext/html=browser.desktop\n");
    std::filesystem::permissions(target, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read);
    // A relative link target, resolved against the config folder that holds the link.
    std::filesystem::create_symlink("../dotfiles/mimeapps.list", desktop.mimeapps());

    XdgDeepLink link(IDENTIFIER, {"quorvane"}, located("/opt/q/quorvane-ai"));
    ASSERT_TRUE(link.register_all().ok());

    // The link must survive as a link pointing at the same target, with the new content written
    // into the file it points to.
    EXPECT_TRUE(std::filesystem::is_symlink(desktop.mimeapps()));
    EXPECT_EQ(std::filesystem::read_symlink(desktop.mimeapps()), "../dotfiles/mimeapps.list");
    EXPECT_EQ(read_file(target),
              "[Default Applications]\n"
              "x-scheme-handler/quorvane=ai.quorvane.desktop.desktop\n"
              "text/html=browser.desktop\n");
    // The target's restricted mode is expected to survive the write unchanged.
    EXPECT_EQ(std::filesystem::status(target).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    // No temporary file of this name may remain beside the target after the write.
    EXPECT_FALSE(std::filesystem::exists(dotfiles / ".mimeapps.list.tmp"));
}

TEST(XdgDeepLinkTest, RegularMimeappsKeepsItsMode) {
    IsolatedDesktop desktop;
    std::filesystem::create_directories(desktop.mimeapps().parent_path());
    testing::write_file(desktop.mimeapps(), "[Added Associations]\n");
    std::filesystem::permissions(desktop.mimeapps(), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);
    XdgDeepLink link(IDENTIFIER, {"quorvane"}, located("/opt/q/quorvane-ai"));
    ASSERT_TRUE(link.register_all().ok());
    EXPECT_NE(read_file(desktop.mimeapps()).find("x-scheme-handler/quorvane="), std::string::npos);
    EXPECT_EQ(std::filesystem::status(desktop.mimeapps()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A FIFO stands in the place of mimeapps.list, so the file cannot be read as a regular file.
TEST(XdgDeepLinkTest, AMimeappsThatCannotBeReadIsLeftAsItIs) {
    IsolatedDesktop desktop;
    std::filesystem::create_directories(desktop.mimeapps().parent_path());
    // Not readable as a file: replacing it would lose whatever the user's defaults are.
    ASSERT_EQ(::mkfifo(desktop.mimeapps().c_str(), 0600), 0);
    XdgDeepLink link(IDENTIFIER, {"quorvane"}, located("/opt/q/quorvane-ai"));
    // register_all must report failure, and the FIFO must still be there afterwards rather than
    // replaced by a regular file.
    EXPECT_FALSE(link.register_all().ok());
    EXPECT_EQ(std::filesystem::status(desktop.mimeapps()).type(), std::filesystem::file_type::fifo);
}

// With both XDG variables unset, the files are expected in the usual XDG defaults under HOME. A
// mimeapps.list that did not exist is created with only the default section.
TEST(XdgDeepLinkTest, DefaultsUnderHomeWithoutXdgVariables) {
    IsolatedDesktop desktop;
    ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    XdgDeepLink link(IDENTIFIER, {"quorvane"}, located("/opt/q/quorvane-ai"));
    ASSERT_TRUE(link.register_all().ok());
    EXPECT_TRUE(std::filesystem::exists(desktop.root() / ".local/share/applications" /
                                        "ai.quorvane.desktop.desktop"));
    EXPECT_EQ(read_file(desktop.root() / ".config/mimeapps.list"),
              "[Default Applications]\n"
              "x-scheme-handler/quorvane=ai.quorvane.desktop.desktop\n");
}

TEST(XdgDeepLinkTest, TheDesktopFindsTheHandler) {
    // The test depends on the real gio tool, so it is skipped where gio is absent.
    if (!std::filesystem::exists("/usr/bin/gio")) GTEST_SKIP() << "gio is not installed";
    IsolatedDesktop desktop;
    const auto executable = desktop.root() / "bin" / "quorvane-ai";
    std::filesystem::create_directories(executable.parent_path());
    // A real executable at the path the entry names, unlike the other tests, whose paths need not
    // exist.
    testing::write_file(executable, "#!/bin/sh\n");
    std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
    XdgDeepLink link(IDENTIFIER, {"quorvane"}, located(executable));
    ASSERT_TRUE(link.register_all().ok());

    const auto answer = desktop.root() / "gio.txt";
    const std::string command =
        "gio mime x-scheme-handler/quorvane > '" + answer.string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(answer);
    // The expected text is gio's own report of the default handler for the scheme.
    EXPECT_NE(read_file(answer).find("Default application for “x-scheme-handler/quorvane”: "
                                     "ai.quorvane.desktop.desktop"),
              std::string::npos)
        << read_file(answer);
}

// No IsolatedDesktop here, because both HOME and XDG_DATA_HOME must be unset, leaving nowhere to
// place the entry.
TEST(XdgDeepLinkTest, NoHomeIsAFailure) {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    XdgDeepLink link(IDENTIFIER, {"quorvane"}, located("/opt/q/quorvane-ai"));
    EXPECT_FALSE(link.register_all().ok());
}

// A link is taken only when exactly one argument follows the program name. That argument must
// carry the whole scheme followed by its separator, matched regardless of case, and the link keeps
// the case it was given. A longer scheme such as quorvanex does not match, and neither does a bare
// word.
TEST(XdgDeepLinkTest, CurrentLinkFromExactlyOneArgument) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> expected;
    } cases[] = {
        {{"quorvane-ai", "quorvane://handoff/pr_1"}, "quorvane://handoff/pr_1"},
        {{"quorvane-ai", "QUORVANE://handoff/pr_2"}, "QUORVANE://handoff/pr_2"},
        {{"quorvane-ai"}, std::nullopt},
        {{"quorvane-ai", "quorvane://a", "quorvane://b"}, std::nullopt},
        {{"quorvane-ai", "https://example.org/"}, std::nullopt},
        {{"quorvane-ai", "quorvanex://a"}, std::nullopt},
        {{"quorvane-ai", "quorvane"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh link for each row, so a link taken in an earlier row cannot carry over into a
        // later one.
        XdgDeepLink link(IDENTIFIER, {"quorvane"}, located("/opt/q/quorvane-ai"));
        link.handle_cli_arguments(c.arguments);
        // The last argument names the row in the failure message.
        EXPECT_EQ(link.current_link(), c.expected) << c.arguments.back();
    }
}

}  // namespace
}  // namespace quorvane
