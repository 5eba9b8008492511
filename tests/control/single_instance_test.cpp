// The single-instance facility against real sockets and processes.

#include "platform/desktop/single_instance_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/process.h"
#include "support/scoped.h"

namespace quorvane::platform {
namespace {

using namespace std::chrono_literals;

// The hand-overs a first instance received.
class Received {
  public:
    SecondStartReceiver receiver() {
        return [this](SecondStart start) {
            std::lock_guard guard(lock_);
            starts_.push_back(std::move(start));
            changed_.notify_all();
        };
    }
    std::vector<SecondStart> starts() {
        std::lock_guard guard(lock_);
        return starts_;
    }
    bool wait_for_count(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return starts_.size() >= count; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<SecondStart> starts_;
};

class SingleInstanceTest : public ::testing::Test {
  protected:
    SingleInstanceOptions options(std::filesystem::path directory = {}) const {
        SingleInstanceOptions result;
        result.directory = directory.empty() ? folder.path() : directory;
        result.name = "test";
        result.peer_uid = ::geteuid();
        result.connect_limit = 2s;
        result.answer_limit = 2s;
        result.receive_limit = 300ms;
        return result;
    }
    std::filesystem::path socket_path() const { return folder.path() / "test.sock"; }

    // A raw client: connects, sends `bytes`, and tells whether an answer came before the
    // connection was closed.
    bool raw_hand_over_answered(std::string_view bytes) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            ADD_FAILURE() << "cannot connect";
            return false;
        }
        timeval limit{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        char answer[8];
        const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
        ::close(fd);
        return got > 0;
    }

    testing::ScopedTempDir folder;
    Received received;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsArgumentsAndDirectoryToTheFirst) {
    PosixSingleInstance first(options(), {"quorvane-ai"});
    ASSERT_EQ(first.initialise(received.receiver()).value(), SingleInstance::Role::first);

    const std::vector<std::string> arguments{"/opt/quorvane-ai", "quorvane://handoff/pr_1", "",
                                             "två ord"};
    PosixSingleInstance second(options(), arguments);
    ASSERT_EQ(second.initialise({}).value(), SingleInstance::Role::second);
    // The answer came after the hand-over was handled.
    const auto starts = received.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].arguments, arguments);
    EXPECT_EQ(starts[0].working_directory, std::filesystem::current_path().string());
}

TEST_F(SingleInstanceTest, SecondStartWaitsForTheHandOverToBeHandled) {
    std::atomic<bool> handled{false};
    PosixSingleInstance first(options(), {"quorvane-ai"});
    ASSERT_TRUE(first.initialise([&](SecondStart) {
        std::this_thread::sleep_for(300ms);
        handled = true;
    }));
    PosixSingleInstance second(options(), {"quorvane-ai"});
    ASSERT_EQ(second.initialise({}).value(), SingleInstance::Role::second);
    EXPECT_TRUE(handled);
}

TEST_F(SingleInstanceTest, SeparateFoldersAreSeparateInstances) {
    testing::ScopedTempDir other;
    PosixSingleInstance first(options(), {"a"});
    PosixSingleInstance elsewhere(options(other.path()), {"b"});
    EXPECT_EQ(first.initialise({}).value(), SingleInstance::Role::first);
    EXPECT_EQ(elsewhere.initialise({}).value(), SingleInstance::Role::first);
}

TEST_F(SingleInstanceTest, KilledFirstInstanceLeavesNothingThatBlocksTheNextStart) {
    auto holder = start_process({QUORVANE_SINGLE_INSTANCE_HELPER,
                                 {"hold", folder.path().string()},
                                 folder.path(),
                                 {},
                                 folder.path() / "holder.log"});
    ASSERT_TRUE(holder) << holder.error();
    const auto log = folder.path() / "holder.log";
    auto output = [&] { return testing::read_file(log); };
    ASSERT_TRUE([&] {
        for (int i = 0; i < 100 && output().find("first\n") == std::string::npos; ++i) {
            std::this_thread::sleep_for(50ms);
        }
        return output().find("first\n") != std::string::npos;
    }()) << output();

    // While it runs, a start in the same folder is a second start.
    {
        PosixSingleInstance second(options(), {"quorvane-ai", "x"});
        EXPECT_EQ(second.initialise({}).value(), SingleInstance::Role::second);
        EXPECT_NE(output().find("received 2\n"), std::string::npos) << output();
    }

    ASSERT_TRUE(holder->kill());
    for (int i = 0; i < 100; ++i) {
        auto ended = holder->try_wait();
        if (ended && ended.value()) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::filesystem::exists(socket_path())) << "the killed holder's socket stays";

    PosixSingleInstance next(options(), {"quorvane-ai"});
    ASSERT_EQ(next.initialise(received.receiver()).value(), SingleInstance::Role::first);
    PosixSingleInstance after(options(), {"quorvane-ai", "y"});
    EXPECT_EQ(after.initialise({}).value(), SingleInstance::Role::second);
    EXPECT_EQ(received.starts().size(), 1u);
}

TEST_F(SingleInstanceTest, HandOverOfAnotherUserIdIsDropped) {
    auto foreign = options();
    foreign.peer_uid = ::geteuid() + 1;  // this test's own connections count as another user's
    PosixSingleInstance first(foreign, {"quorvane-ai"});
    ASSERT_TRUE(first.initialise(received.receiver()));
    EXPECT_FALSE(raw_hand_over_answered(encode_second_start({{"quorvane-ai"}, "/"})));
    EXPECT_TRUE(received.starts().empty());
}

TEST_F(SingleInstanceTest, HandOverOfARealOtherUserIsDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ::chmod(folder.path().c_str(), 0755);
    PosixSingleInstance first(options(), {"quorvane-ai"});
    ASSERT_TRUE(first.initialise(received.receiver()));
    ::chmod(socket_path().c_str(), 0777);  // let the other user reach the socket at all
    const auto log = folder.path() / "intruder.log";
    auto intruder = start_process({QUORVANE_SINGLE_INSTANCE_HELPER,
                                   {"send-as", "65534", socket_path().string()},
                                   "/",
                                   {},
                                   log});
    ASSERT_TRUE(intruder);
    std::optional<ExitStatus> status;
    for (int i = 0; i < 200 && !status; ++i) {
        auto ended = intruder->try_wait();
        if (ended && ended.value()) status = *ended.value();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(testing::read_file(log), "closed\n");
    EXPECT_TRUE(received.starts().empty());
}

TEST_F(SingleInstanceTest, MalformedHandOversAreDroppedAndTheListenerGoesOn) {
    PosixSingleInstance first(options(), {"quorvane-ai"});
    ASSERT_TRUE(first.initialise(received.receiver()));

    const std::string valid = encode_second_start({{"quorvane-ai", "a"}, "/"});
    auto with_length = [](std::uint32_t length, std::string body) {
        std::string message(4, '\0');
        for (int i = 0; i < 4; ++i) message[i] = static_cast<char>((length >> (8 * i)) & 0xff);
        return message + body;
    };
    const std::string magic("quorvane-second-start\0", 22);
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"nothing", ""},
        {"half a length", std::string("\x10\x00", 2)},
        {"truncated", valid.substr(0, valid.size() - 3)},
        {"oversized", with_length(2 * 1024 * 1024, magic + "/\0x\0")},
        {"wrong magic", with_length(10, std::string("hello\0/\0x\0", 10))},
        {"no program path",
         with_length(static_cast<std::uint32_t>(magic.size() + 2), magic + std::string("/\0", 2))},
        {"last field not ended",
         with_length(static_cast<std::uint32_t>(magic.size() + 3), magic + std::string("/\0x", 3))},
        {"empty body", with_length(0, "")},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(raw_hand_over_answered(c.bytes)) << c.name;
    }
    EXPECT_TRUE(received.starts().empty());

    EXPECT_TRUE(raw_hand_over_answered(valid));
    ASSERT_EQ(received.starts().size(), 1u);
    EXPECT_EQ(received.starts()[0].arguments, (std::vector<std::string>{"quorvane-ai", "a"}));
}

TEST_F(SingleInstanceTest, StartThatCannotReachTheLockHolderFails) {
    // The lock is held, but nobody listens.
    const int lock = ::open((folder.path() / "test.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto quick = options();
    quick.connect_limit = 200ms;
    PosixSingleInstance start(quick, {"quorvane-ai"});
    const auto role = start.initialise({});
    EXPECT_FALSE(role);
    ::close(lock);
}

TEST(SingleInstanceDirectory, RuntimeFolderOfThisUserElseAPrivateTemporaryFolder) {
    testing::ScopedTempDir runtime;  // mkdtemp makes it 0700
    {
        testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
        EXPECT_EQ(single_instance_directory("ai.test.app").value(), runtime.path());
    }
    testing::ScopedTempDir temporary;
    testing::ScopedEnv tmpdir("TMPDIR", temporary.path().string());
    const auto expected = temporary.path() / ("ai.test.app-" + std::to_string(::geteuid()));
    {
        testing::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_EQ(single_instance_directory("ai.test.app").value(), expected);
        struct stat info {};
        ASSERT_EQ(::lstat(expected.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    {
        // A runtime folder that others may enter is not used.
        ::chmod(runtime.path().c_str(), 0777);
        testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
        EXPECT_EQ(single_instance_directory("ai.test.app").value(), expected);
        testing::ScopedEnv relative("XDG_RUNTIME_DIR", "relative/run");
        EXPECT_EQ(single_instance_directory("ai.test.app").value(), expected);
    }
}

TEST(SingleInstanceDirectory, FallbackThatIsALinkIsRefused) {
    testing::ScopedTempDir temporary;
    testing::ScopedTempDir elsewhere;
    testing::ScopedEnv tmpdir("TMPDIR", temporary.path().string());
    testing::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    std::filesystem::create_directory_symlink(
        elsewhere.path(), temporary.path() / ("ai.test.app-" + std::to_string(::geteuid())));
    EXPECT_FALSE(single_instance_directory("ai.test.app"));
}

TEST(SecondStartMessage, RoundTrip) {
    const SecondStart start{{"/bin/x", "", "quorvane://handoff/pr_1"}, "/home/u"};
    const std::string message = encode_second_start(start);
    const auto decoded = decode_second_start(std::string_view(message).substr(4));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->arguments, start.arguments);
    EXPECT_EQ(decoded->working_directory, start.working_directory);
}

}  // namespace
}  // namespace quorvane::platform
