/*
 * Checks, in a forked child, what platform::prepare_process_start leaves behind: descriptors 0 and
 * 1 open, descriptor 2 on the null device when all three started closed, SIGCHLD at its default
 * and SIGPIPE ignored. The child packs what it finds into bits of its exit code, and
 * child_after_start returns that code to the test. A death test checks that ManagedState ends the
 * program when asked for a type it was never given.
 */
#include "platform/process_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "platform/managed_state.h"

namespace quorvane {
namespace {

// Bits of the child's report, as its exit code.
enum : int {
    // The five bits add up to at most 31, so the whole report fits in the 8 bits that WEXITSTATUS
    // returns.
    kStdinOpen = 1,
    kStdoutOpen = 2,
    kStderrIsNull = 4,
    kChildDefault = 8,
    kPipeIgnored = 16
};

// Forking keeps the closed descriptors and changed signals out of the test process itself. The
// result is -1 when the child did not exit normally, for example when a signal killed it.
int child_after_start(bool close_standard, bool ignore_sigchld) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (close_standard) {
            ::close(0);
            ::close(1);
            ::close(2);
        }
        if (ignore_sigchld) ::signal(SIGCHLD, SIG_IGN);
        platform::prepare_process_start();
        int report = 0;
        if (::fcntl(0, F_GETFD) != -1) report |= kStdinOpen;
        if (::fcntl(1, F_GETFD) != -1) report |= kStdoutOpen;
        struct stat err {
        }, null{};
        // Comparing st_rdev tells whether descriptor 2 is the same character device as /dev/null,
        // whatever path it was opened by.
        if (::fstat(2, &err) == 0 && ::stat("/dev/null", &null) == 0 && err.st_rdev == null.st_rdev)
            report |= kStderrIsNull;
        struct sigaction action {};
        ::sigaction(SIGCHLD, nullptr, &action);
        if (action.sa_handler == SIG_DFL) report |= kChildDefault;
        ::sigaction(SIGPIPE, nullptr, &action);
        if (action.sa_handler == SIG_IGN) report |= kPipeIgnored;
        ::_exit(report);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessStart, ClosedStandardDescriptorsGetTheNullDevice) {
    // SIGCHLD is set to ignored beforehand, so kChildDefault shows that the start-up call put it
    // back to the default.
    const int report = child_after_start(/*close_standard=*/true, /*ignore_sigchld=*/true);
    EXPECT_EQ(report, kStdinOpen | kStdoutOpen | kStderrIsNull | kChildDefault | kPipeIgnored);
}

TEST(ProcessStart, OpenDescriptorsAreKept) {
    // The test's own standard error is no null device unless ctest made it one: only the
    // signal dispositions are certain here.
    const int report = child_after_start(/*close_standard=*/false, /*ignore_sigchld=*/false);
    EXPECT_EQ(report & (kStdinOpen | kStdoutOpen | kChildDefault | kPipeIgnored),
              kStdinOpen | kStdoutOpen | kChildDefault | kPipeIgnored);
}

TEST(ManagedStateDeathTest, UnregisteredTypeEndsTheProgramWithAMessage) {
    struct NeverManaged {};
    platform::ManagedState state;
    state.manage(std::make_shared<int>(1));
    // EXPECT_DEATH runs the call in a separate death-test process. The later get<int> shows that
    // the registered int is still served here.
    EXPECT_DEATH(state.get<NeverManaged>(), "was never registered");
    EXPECT_EQ(state.get<int>(), 1);
}

}  // namespace
}  // namespace quorvane
