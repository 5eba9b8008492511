// The single-instance facility against real sockets and processes.

#include "platform/desktop/single_instance_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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

// The marker at the start of each hand-over body. It is built with an explicit length so that its
// trailing NUL is part of its 22 bytes.
const std::string kMagic("quorvane-second-start\0", 22);

// A hand-over's framing around any body.
std::string with_length(std::uint32_t length, std::string_view body) {
    // Four length bytes, least significant first, then the body. For example, 258 gives 02 01 00
    // 00. The length need not match the body, which lets tests send mismatched frames.
    std::string message(4, '\0');
    for (int i = 0; i < 4; ++i) message[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return message.append(body);
}

// What execve takes of argument and environment strings, pointers included, under any stack
// limit; under the default one of 8 MiB it takes a quarter, 2 MiB.
constexpr std::size_t kExecCeiling = 6 * 1024 * 1024;
// The longest single argument execve takes, its NUL included.
constexpr std::size_t kLongestArgument = 128 * 1024;

// A command line whose strings take `bytes` with their NULs: the program path, then arguments
// of `fill` bytes as long as execve lets each one be.
std::vector<std::string> command_line(char fill, std::size_t bytes) {
    // Each string counts its size plus its NUL. For example, 300000 bytes gives the 17-byte path,
    // then two arguments of 131071 fill bytes, then one of 37838, for a total of exactly 300000.
    std::vector<std::string> arguments{"/opt/quorvane-ai"};
    std::size_t total = arguments[0].size() + 1;
    while (total < bytes) {
        // The minus one leaves room for the NUL. If exactly one byte remains, this adds an empty
        // argument.
        arguments.emplace_back(std::min(kLongestArgument, bytes - total) - 1, fill);
        total += arguments.back().size() + 1;
    }
    return arguments;
}

// Whether the kernel starts a program with these arguments and no environment, under the
// largest stack limit this process may give its children.
bool kernel_passes(const std::vector<std::string>& arguments) {
    // argv must end with a null pointer. The strings stay owned by arguments; the const_cast only
    // meets execve's signature.
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char* no_environment[] = {nullptr};
    const pid_t child = ::fork();
    // The child raises its soft stack limit to the hard limit before execve, since execve's room
    // for strings follows the stack limit. If exec fails, the child exits with 127.
    if (child == 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_STACK, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_STACK, &limit);
        ::execve("/bin/true", argv.data(), no_environment);
        ::_exit(127);
    }
    int status = 0;
    // Only a child that ran /bin/true and exited with 0 counts; a failed fork, with its negative
    // pid, also gives false.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The hand-overs a first instance received.
class Received {
  public:
    // The receiver captures this, so the Received must outlive every instance it is given to. Each
    // call appends under lock_ and wakes wait_for_count.
    SecondStartReceiver receiver() {
        return [this](SecondStart start) {
            std::lock_guard guard(lock_);
            starts_.push_back(std::move(start));
            changed_.notify_all();
        };
    }
    // Returns a copy, so the caller reads it without holding the lock.
    std::vector<SecondStart> starts() {
        std::lock_guard guard(lock_);
        return starts_;
    }
    bool wait_for_count(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        // The predicate form rechecks after every wake-up, so starts that arrived before the call
        // also count. It returns false if count is not reached within limit.
        return changed_.wait_for(guard, limit, [&] { return starts_.size() >= count; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<SecondStart> starts_;
};

// Kills a helper that would otherwise stay, however the test ends.
struct KillAtEnd {
    // A reference, so the ChildProcess must outlive this guard. The kill's result is ignored
    // because the helper may already be gone.
    ChildProcess& child;
    ~KillAtEnd() { (void)child.kill(); }
};

class SingleInstanceTest : public ::testing::Test {
  protected:
    // Short limits keep failing tests quick. peer_uid is this process's effective uid, so the
    // test's own connections count as the same user's.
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

    // A raw client's connection, or an invalid one.
    UniqueFd connect_raw() const {
        // Non-blocking, so connect never waits. When nothing listens, an invalid descriptor is
        // returned.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The brace initialiser zeroes the last byte, so an over-long path is cut rather than left
        // unterminated.
        std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            fd.reset();
        }
        return fd;
    }

    // A raw client: connects, sends `bytes`, and returns what came back before the listener
    // closed the connection.
    std::string raw_answer(std::string_view bytes) const {
        UniqueFd fd = connect_raw();
        if (!fd.valid()) {
            ADD_FAILURE() << "cannot connect";
            return {};
        }
        (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // The send's result is ignored because a listener that refuses early may close before
        // every byte arrives.
        return answer_until_closed(fd.get(), 3s);
    }

    // What comes back on `fd` until the listener closes it. A client that gives up first, after
    // `patience`, fails the test: the listener never closed the connection.
    static std::string answer_until_closed(int fd, std::chrono::seconds patience) {
        ::fcntl(fd, F_SETFL, 0);
        // Clearing the flags makes recv block again. SO_RCVTIMEO caps each recv's wait at
        // patience, after which recv fails with EAGAIN or EWOULDBLOCK.
        timeval limit{static_cast<time_t>(patience.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string answer;
        char chunk[16];
        ssize_t got = 0;
        while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, got);
        // recv returning 0 means the listener closed. Only a time-out is reported as a failure;
        // other errors just end the read.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ADD_FAILURE() << "the client gave up after " << patience.count()
                          << " s: the listener did not close the connection";
        }
        return answer;
    }

    Result<ChildProcess> start_helper(std::vector<std::string> arguments,
                                      const std::filesystem::path& log) const {
        // The helper runs in the test's folder and its output goes to log.
        return start_process(
            {QUORVANE_SINGLE_INSTANCE_HELPER, std::move(arguments), folder.path(), {}, log});
    }

    static bool wait_for_text(const std::filesystem::path& log, std::string_view text) {
        // Polls up to 200 times at 50 ms, about 10 s, for the helper's output to appear.
        for (int i = 0; i < 200; ++i) {
            if (testing::read_file(log).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Each test gets its own folder, so lock and socket names never clash between tests.
    testing::ScopedTempDir folder;
    Received received;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsArgumentsAndDirectoryToTheFirst) {
    PosixSingleInstance first(options(), {"quorvane-ai"});
    // The first instance must have its receiver before any second start connects.
    ASSERT_EQ(first.initialise(received.receiver()).value(), SingleInstance::Role::first);

    // An empty argument and non-ASCII text check that both survive the encoding unchanged.
    const std::vector<std::string> arguments{"/opt/quorvane-ai", "quorvane://handoff/pr_1", "",
                                             "två ord"};
    PosixSingleInstance second(options(), arguments);
    ASSERT_EQ(second.initialise({}).value(), SingleInstance::Role::second);
    // The answer came after the hand-over was handled.
    const auto starts = received.starts();
    // Exactly one start is already recorded without any wait_for_count, so the second initialise
    // returned only after the receiver had run.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].arguments, arguments);
    // The working directory sent is the second start's current directory.
    EXPECT_EQ(starts[0].working_directory, std::filesystem::current_path().string());
}

TEST_F(SingleInstanceTest, SecondStartWaitsForTheHandOverToBeHandled) {
    // Atomic because the receiver writes it while the test thread may read it.
    std::atomic<bool> handled{false};
    PosixSingleInstance first(options(), {"quorvane-ai"});
    ASSERT_TRUE(first.initialise([&](SecondStart) {
        std::this_thread::sleep_for(300ms);
        handled = true;
    }));
    PosixSingleInstance second(options(), {"quorvane-ai"});
    ASSERT_EQ(second.initialise({}).value(), SingleInstance::Role::second);
    // True only if the second initialise blocked through the receiver's 300 ms sleep.
    EXPECT_TRUE(handled);
}

// Lock and socket live in the directory, so two folders give two first instances even under the
// same name.
TEST_F(SingleInstanceTest, SeparateFoldersAreSeparateInstances) {
    testing::ScopedTempDir other;
    PosixSingleInstance first(options(), {"a"});
    PosixSingleInstance elsewhere(options(other.path()), {"b"});
    EXPECT_EQ(first.initialise({}).value(), SingleInstance::Role::first);
    EXPECT_EQ(elsewhere.initialise({}).value(), SingleInstance::Role::first);
}

TEST_F(SingleInstanceTest, KilledFirstInstanceLeavesNothingThatBlocksTheNextStart) {
    const auto log = folder.path() / "holder.log";
    // A separate process holds the first role so that it can be killed outright, with no cleanup
    // run.
    auto holder = start_helper({"hold", folder.path().string()}, log);
    ASSERT_TRUE(holder) << holder.error();
    auto output = [&] { return testing::read_file(log); };
    // The helper prints first only after initialise has succeeded, so the listener is up once the
    // text appears.
    ASSERT_TRUE(wait_for_text(log, "first\n")) << output();

    // While it runs, a start in the same folder is a second start.
    {
        PosixSingleInstance second(options(), {"quorvane-ai", "x"});
        EXPECT_EQ(second.initialise({}).value(), SingleInstance::Role::second);
        // The helper prints each hand-over's argument count; 2 matches this start's two arguments.
        EXPECT_NE(output().find("received 2\n"), std::string::npos) << output();
    }

    ASSERT_TRUE(holder->kill());
    // Polls up to 100 times at 20 ms, about 2 s, until the killed helper has ended.
    for (int i = 0; i < 100; ++i) {
        auto ended = holder->try_wait();
        if (ended && ended.value()) break;
        std::this_thread::sleep_for(20ms);
    }
    // The socket file outlives its owner, so the next start must not take a leftover file for a
    // live first instance.
    ASSERT_TRUE(std::filesystem::exists(socket_path())) << "the killed holder's socket stays";

    PosixSingleInstance next(options(), {"quorvane-ai"});
    // Despite the stale socket, this start becomes first, and the later start hands over to it.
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
    // The listener closes without any answer, and the receiver is never called.
    EXPECT_EQ(raw_answer(encode_second_start({{"quorvane-ai"}, "/"})), "");
    EXPECT_TRUE(received.starts().empty());
}

TEST_F(SingleInstanceTest, HandOverOfARealOtherUserIsDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ::chmod(folder.path().c_str(), 0755);
    PosixSingleInstance first(options(), {"quorvane-ai"});
    ASSERT_TRUE(first.initialise(received.receiver()));
    ::chmod(socket_path().c_str(), 0777);  // let the other user reach the socket at all
    const auto log = folder.path() / "intruder.log";
    // The helper becomes uid 65534 and sends a well-formed hand-over, printing whether any answer
    // came.
    auto intruder = start_process({QUORVANE_SINGLE_INSTANCE_HELPER,
                                   {"send-as", "65534", socket_path().string()},
                                   "/",
                                   {},
                                   log});
    ASSERT_TRUE(intruder);
    std::optional<ExitStatus> status;
    // Up to 200 polls at 20 ms, about 4 s, for the helper to exit.
    for (int i = 0; i < 200 && !status; ++i) {
        auto ended = intruder->try_wait();
        if (ended && ended.value()) status = *ended.value();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(status);
    // closed means recv saw the end with no answer, so the drop came from the uid check, not from
    // file permissions.
    EXPECT_EQ(testing::read_file(log), "closed\n");
    EXPECT_TRUE(received.starts().empty());
}

TEST_F(SingleInstanceTest, MalformedHandOversAreDroppedAndTheListenerGoesOn) {
    PosixSingleInstance first(options(), {"quorvane-ai"});
    ASSERT_TRUE(first.initialise(received.receiver()));

    const std::string valid = encode_second_start({{"quorvane-ai", "a"}, "/"});
    // A shorter name for kMagic in the case bodies.
    const std::string& magic = kMagic;
    // Each case is malformed in one way: no bytes, two of four length bytes, a message cut 3 bytes
    // short, a 2 MiB length with few bytes after it, a body without the marker, a body with no
    // program path, a last field without its NUL, or a zero length.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"nothing", ""},
        {"half a length", std::string("\x10\x00", 2)},
        {"truncated", valid.substr(0, valid.size() - 3)},
        {"body missing", with_length(2 * 1024 * 1024, magic + "/\0x\0")},
        {"wrong magic", with_length(10, std::string("hello\0/\0x\0", 10))},
        {"no program path",
         with_length(static_cast<std::uint32_t>(magic.size() + 2), magic + std::string("/\0", 2))},
        {"last field not ended",
         with_length(static_cast<std::uint32_t>(magic.size() + 3), magic + std::string("/\0x", 3))},
        {"empty body", with_length(0, "")},
    };
    for (const auto& c : cases) {
        // Every case must end in a close with no answer at all.
        EXPECT_EQ(raw_answer(c.bytes), "") << c.name;
    }
    EXPECT_TRUE(received.starts().empty());

    // After all the bad clients, a valid hand-over is still answered with ok, so none of them
    // stopped the listener.
    EXPECT_EQ(raw_answer(valid), "ok");
    ASSERT_EQ(received.starts().size(), 1u);
    EXPECT_EQ(received.starts()[0].arguments, (std::vector<std::string>{"quorvane-ai", "a"}));
}

TEST_F(SingleInstanceTest, IdleClientsDoNotHoldUpARealSecondStart) {
    // The idle clients' deadline lies far beyond any wait of this test.
    auto patient = options();
    patient.receive_limit = 60s;
    PosixSingleInstance first(patient, {"quorvane-ai"});
    ASSERT_TRUE(first.initialise(received.receiver()));
    const auto opened = std::chrono::steady_clock::now();
    std::vector<UniqueFd> idle;
    // 200 open connections that never send anything.
    for (int i = 0; i < 200; ++i) {
        idle.push_back(connect_raw());
        ASSERT_TRUE(idle.back().valid()) << "idle client " << i << ": " << std::strerror(errno);
    }

    const auto log = folder.path() / "second.log";
    // A real second start in its own process, handing over the helper's built-in arguments.
    auto second = start_helper({"hold", folder.path().string()}, log);
    ASSERT_TRUE(second) << second.error();
    // Up to 30 s, though the check below requires it well within receive_limit.
    ASSERT_TRUE(received.wait_for_count(1, 30s)) << testing::read_file(log);
    EXPECT_EQ(received.starts()[0].arguments,
              (std::vector<std::string>{"helper", "quorvane://handoff/pr_helper"}));
    // The hand-over came while every idle client was still open and waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - opened, patient.receive_limit);
    // poll with a zero timeout returns 0 only if the client has neither data nor a closed end.
    for (const auto& client : idle) {
        pollfd entry{client.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&entry, 1, 0), 0) << "an idle client was answered or closed";
    }
    // The helper exits with 0 after printing second, since it stays running only when first.
    const auto status = second->wait_for(30s);
    ASSERT_TRUE(status && status.value());
    EXPECT_EQ(status.value()->value, 0u);
    EXPECT_EQ(testing::read_file(log), "second\n");
}

TEST_F(SingleInstanceTest, SilentClientIsClosedAtItsDeadline) {
    auto standard = options();
    // Takes the default from SingleInstanceOptions, so the timing checks the standard deadline.
    standard.receive_limit = SingleInstanceOptions{}.receive_limit;
    PosixSingleInstance first(standard, {"quorvane-ai"});
    ASSERT_TRUE(first.initialise(received.receiver()));
    const auto connected = std::chrono::steady_clock::now();
    UniqueFd client = connect_raw();
    ASSERT_TRUE(client.valid());
    // The client's own 10 s patience is longer than the deadline, so the close must come from the
    // listener.
    EXPECT_EQ(answer_until_closed(client.get(), 10s), "");
    // About 2 s after its accept, whatever the client's own patience.
    const auto waited = std::chrono::steady_clock::now() - connected;
    // 1900 ms allows for timer slack before the deadline, and 5 s bounds it from above.
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 5s);
    EXPECT_TRUE(received.starts().empty());
}

TEST_F(SingleInstanceTest, TricklingClientIsClosedAtItsDeadlineFromAccept) {
    PosixSingleInstance first(options(), {"quorvane-ai"});
    ASSERT_TRUE(first.initialise(received.receiver()));
    // One byte every 20 ms makes this 200-byte argument's message run many times past the 300 ms
    // receive_limit.
    const std::string message = encode_second_start({{"quorvane-ai", std::string(200, 'a')}, "/"});
    UniqueFd client = connect_raw();
    ASSERT_TRUE(client.valid());
    // A byte every 20 ms, all but the last: sent whole, it would take over ten deadlines.
    bool closed = false;
    // The loop stops at the first failed send. Holding back the last byte keeps the message
    // incomplete even if no close came.
    for (std::size_t i = 0; i + 1 < message.size() && !closed; ++i) {
        // MSG_NOSIGNAL turns a send to a closed connection into an error return instead of
        // SIGPIPE.
        closed = ::send(client.get(), &message[i], 1, MSG_NOSIGNAL) != 1;
        std::this_thread::sleep_for(20ms);
    }
    // A failed send shows the listener closed while bytes were still arriving, so the deadline
    // counted from accept.
    EXPECT_TRUE(closed);
    EXPECT_TRUE(received.starts().empty());
}

TEST_F(SingleInstanceTest, LongestCommandLinesAreHandedOver) {
    // The first instance under the default stack limit; the second start's own system may have
    // let it take more.
    const testing::ScopedStackLimit default_stack(8 * 1024 * 1024);
    PosixSingleInstance first(options(), {"quorvane-ai"});
    ASSERT_TRUE(first.initialise(received.receiver()));
    // Room below the ceiling for the pointers and the program's name.
    const std::size_t under_ceiling = kExecCeiling - 8 * 1024;
    struct Case {
        const char* name;
        char fill;
        std::size_t bytes;
    } cases[] = {
        {"as much as this stack limit lets execve take", 'a',
         static_cast<std::size_t>(::sysconf(_SC_ARG_MAX))},
        {"as much as a larger stack limit lets execve take", 'a', under_ceiling},
        // Each byte would be three as the replacement character.
        {"bytes that are not UTF-8, as much as execve takes", '\xE9', under_ceiling},
    };
    for (const auto& c : cases) {
        const auto arguments = command_line(c.fill, c.bytes);
        // kernel_passes confirms that each command line is one a real second start could have been
        // given.
        EXPECT_TRUE(kernel_passes(arguments)) << c.name << ": not a command line execve takes";
        // Counting before and after isolates this case's hand-over from earlier ones.
        const std::size_t before = received.starts().size();
        PosixSingleInstance second(options(), arguments);
        const auto role = second.initialise({});
        if (!role) {
            ADD_FAILURE() << c.name << ": " << role.error();
            continue;
        }
        EXPECT_EQ(*role, SingleInstance::Role::second) << c.name;
        const auto starts = received.starts();
        if (starts.size() != before + 1) {
            ADD_FAILURE() << c.name << ": " << starts.size() - before << " hand-overs";
            continue;
        }
        // The first instance has them as text.
        auto expected = arguments;
        // Each fill byte 0xE9 is expected back as U+FFFD, and every other byte is kept. For
        // example, three fill bytes become nine bytes.
        for (auto& argument : expected) {
            std::string text;
            for (const char byte : argument)
                text += byte == '\xE9' ? "\uFFFD" : std::string(1, byte);
            argument = std::move(text);
        }
        // EXPECT_EQ would print megabytes of arguments on failure, so EXPECT_TRUE is used.
        EXPECT_TRUE(starts.back().arguments == expected) << c.name;
    }
}

TEST_F(SingleInstanceTest, HandOverOverTheCapIsRefusedAtOnce) {
    PosixSingleInstance first(options(), {"quorvane-ai"});
    ASSERT_TRUE(first.initialise(received.receiver()));
    // The cap counts the whole message, its four length bytes included, so the largest body
    // allowed is four bytes smaller.
    const std::size_t cap = max_second_start_bytes();
    const auto body_cap = static_cast<std::uint32_t>(cap - 4);
    // The length alone decides: the largest is waited for, one more is refused unread.
    EXPECT_EQ(raw_answer(with_length(body_cap, kMagic)), "");
    EXPECT_EQ(raw_answer(with_length(body_cap + 1, kMagic)), "refused");

    // A real second start gets the refusal, not a time-out: its limits are far off.
    auto patient = options();
    patient.connect_limit = 60s;
    patient.answer_limit = 60s;
    // An argument of cap bytes alone makes the message exceed the cap.
    PosixSingleInstance second(patient, {"/opt/quorvane-ai", std::string(cap, 'x')});
    const auto role = second.initialise({});
    ASSERT_FALSE(role);
    EXPECT_EQ(role.error(), "the running instance refuses this start's arguments as too long");
    EXPECT_TRUE(received.starts().empty());
    // The listener still answers ok after the refusals.
    EXPECT_EQ(raw_answer(encode_second_start({{"quorvane-ai"}, "/"})), "ok");
}

TEST_F(SingleInstanceTest, StartWhoseFirstInstanceDiesMidHandOverRunsAsTheFirst) {
    // A first instance: it holds the lock and listens, takes the connection, reads the length
    // and is gone, its lock and listener with it.
    UniqueFd lock(
        ::open((folder.path() / "test.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock.valid());
    // While this descriptor holds the lock, the start under test finds the lock taken and connects
    // to the socket below.
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 4 covers the single connection this fake first instance takes.
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    // The thread waits up to 10 s for the connection, reads only the four length bytes, then drops
    // the listener and the lock.
    std::thread dying([&] {
        pollfd entry{listener.get(), POLLIN, 0};
        if (::poll(&entry, 1, 10'000) != 1) return;
        UniqueFd client(::accept(listener.get(), nullptr, nullptr));
        char length[4];
        (void)::recv(client.get(), length, sizeof length, MSG_WAITALL);
        // Closing both ends the listening and frees the lock for the start to take.
        listener.reset();
        lock.reset();
    });
    // Far more than the socket takes in at once: the send is under way when the end comes.
    PosixSingleInstance start(options(), {"quorvane-ai", std::string(4 * 1024 * 1024, 'x')});
    // initialise must recover from the broken send by taking the freed lock and listening itself.
    const auto role = start.initialise(received.receiver());
    // Joined before any further use, since the thread shares lock and listener by reference.
    dying.join();
    ASSERT_TRUE(role) << role.error();
    EXPECT_EQ(*role, SingleInstance::Role::first);
    PosixSingleInstance next(options(), {"quorvane-ai", "quorvane://handoff/pr_next"});
    EXPECT_EQ(next.initialise({}).value(), SingleInstance::Role::second);
    // The recovered instance listens: the later start hands over to it, and its receiver records
    // exactly one start.
    EXPECT_EQ(received.starts().size(), 1u);
}

TEST_F(SingleInstanceTest, SecondStartRefusesAListenerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ::chmod(folder.path().c_str(), 0777);
    const auto log = folder.path() / "other.log";
    // The other user's listener would gladly take this user's hand-over.
    auto other = start_helper(
        {"hold-as", "65534", std::to_string(::geteuid()), folder.path().string()}, log);
    ASSERT_TRUE(other) << other.error();
    // Kills the helper however the test ends.
    const KillAtEnd end_other{*other};
    ASSERT_TRUE(wait_for_text(log, "first\n")) << testing::read_file(log);
    auto quick = options();
    // A short connect limit keeps the failing start quick.
    quick.connect_limit = 500ms;
    PosixSingleInstance start(quick, {"quorvane-ai", "quorvane://handoff/pr_private"});
    const auto role = start.initialise({});
    EXPECT_FALSE(role);
    // The log holds no received line, so nothing reached the other user's listener.
    EXPECT_EQ(testing::read_file(log), "first\n");
}

TEST_F(SingleInstanceTest, SocketIsForThisUserAlone) {
    PosixSingleInstance first(options(), {"quorvane-ai"});
    ASSERT_TRUE(first.initialise({}));
    struct stat info {};
    ASSERT_EQ(::lstat(socket_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Mode 0600 lets only the owner connect.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SingleInstanceTest, StartThatCannotReachTheLockHolderFails) {
    // The lock is held, but nobody listens.
    const int lock = ::open((folder.path() / "test.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto quick = options();
    // With nobody listening, the start gives up after 200 ms and reports an error instead of
    // becoming first while the lock is held.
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
        // A private runtime folder is used as it is.
        EXPECT_EQ(single_instance_directory("ai.test.app").value(), runtime.path());
    }
    testing::ScopedTempDir temporary;
    testing::ScopedEnv tmpdir("TMPDIR", temporary.path().string());
    // The fallback is the app id, a hyphen and the effective uid, under TMPDIR. For example, uid
    // 1000 gives ai.test.app-1000.
    const auto expected = temporary.path() / ("ai.test.app-" + std::to_string(::geteuid()));
    {
        testing::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
        // The fallback is created with mode 0700.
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
        // A relative runtime path is also passed over for the fallback.
        EXPECT_EQ(single_instance_directory("ai.test.app").value(), expected);
    }
}

TEST(SingleInstanceDirectory, FallbackFolderThatOthersMayEnterIsMadePrivate) {
    testing::ScopedTempDir temporary;
    testing::ScopedEnv tmpdir("TMPDIR", temporary.path().string());
    testing::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    const auto expected = temporary.path() / ("ai.test.app-" + std::to_string(::geteuid()));
    ASSERT_EQ(::mkdir(expected.c_str(), 0700), 0);
    // A leftover fallback of mode 0755 is tightened to 0700 rather than refused.
    ASSERT_EQ(::chmod(expected.c_str(), 0755), 0);
    const auto directory = single_instance_directory("ai.test.app");
    ASSERT_TRUE(directory) << directory.error();
    EXPECT_EQ(*directory, expected);
    struct stat info {};
    ASSERT_EQ(::lstat(expected.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(SingleInstanceDirectory, RuntimeFolderTooDeepForASocketGivesWayToTheFallback) {
    // sun_path's full size, which includes the byte for the terminating NUL.
    constexpr std::size_t kAddressBytes = sizeof(sockaddr_un::sun_path);
    const std::string socket_name = "ai.test.app.sock";
    struct Case {
        const char* name;
        std::size_t socket_path_bytes;
        bool in_runtime_folder;
    } cases[] = {
        {"room left for the ending NUL", kAddressBytes - 1, true},
        {"exactly the address's size", kAddressBytes, false},
        {"far beyond it", kAddressBytes + 100, false},
    };
    for (const auto& c : cases) {
        testing::ScopedTempDir base;
        // fixed counts the base path, two separators and the socket name, so the r-filled folder
        // pads the socket path to exactly socket_path_bytes.
        const std::size_t fixed = base.path().native().size() + 2 + socket_name.size();
        ASSERT_LT(fixed, c.socket_path_bytes) << base.path();
        // For example, with a 108-byte sun_path, a 20-byte base and the 16-byte socket name, the
        // first case pads 107 minus 38, which is 69 r's.
        const auto runtime = base.path() / std::string(c.socket_path_bytes - fixed, 'r');
        ASSERT_EQ((runtime / socket_name).native().size(), c.socket_path_bytes);
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        testing::ScopedTempDir temporary;
        testing::ScopedEnv tmpdir("TMPDIR", temporary.path().string());
        testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
        // Given only a name, the instance picks its own folder, which socket_path then shows.
        PosixSingleInstance instance(std::string("ai.test.app"), {"quorvane-ai"});
        const auto role = instance.initialise({});
        ASSERT_TRUE(role) << c.name << ": " << role.error();
        EXPECT_EQ(*role, SingleInstance::Role::first) << c.name;
        EXPECT_EQ(instance.socket_path().parent_path(),
                  c.in_runtime_folder
                      ? runtime
                      : temporary.path() / ("ai.test.app-" + std::to_string(::geteuid())))
            << c.name;
    }
}

TEST(SingleInstanceDirectory, FallbackThatIsALinkIsRefused) {
    testing::ScopedTempDir temporary;
    testing::ScopedTempDir elsewhere;
    testing::ScopedEnv tmpdir("TMPDIR", temporary.path().string());
    testing::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    // The fallback path is a symlink to another folder, and it is refused even though the target
    // belongs to this user.
    std::filesystem::create_directory_symlink(
        elsewhere.path(), temporary.path() / ("ai.test.app-" + std::to_string(::geteuid())));
    EXPECT_FALSE(single_instance_directory("ai.test.app"));
}

TEST(SecondStartMessage, RoundTrip) {
    // The empty argument must be kept as its own field.
    const SecondStart start{{"/bin/x", "", "quorvane://handoff/pr_1"}, "/home/u"};
    const std::string message = encode_second_start(start);
    // substr(4) drops the four length bytes, since decode_second_start takes only the body.
    const auto decoded = decode_second_start(std::string_view(message).substr(4));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->arguments, start.arguments);
    EXPECT_EQ(decoded->working_directory, start.working_directory);
}

}  // namespace
}  // namespace quorvane::platform
