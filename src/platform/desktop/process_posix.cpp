// POSIX-only code: child processes through posix_spawn.
//
// posix_spawn (glibc: clone with CLONE_VFORK) reports a failed exec as its return value, so no
// error pipe is needed, and it is safe in a process whose other threads (GTK, WebKit) may fork.

#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "common/file_text.h"
#include "common/os_error.h"
#include "platform/desktop/spawn_handles.h"
#include "platform/desktop/unique_fd.h"

extern char** environ;

namespace quorvane::platform {

namespace {

// Keeps a descriptor off 0, 1 and 2 (possible when this process was started with them closed),
// where dup2 onto the same number would leave the close-on-exec flag set.
UniqueFd above_standard(UniqueFd fd) {
    if (!fd.valid() || fd.get() > 2) return fd;
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    return moved;
}

UniqueFd open_null() {
    return above_standard(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [extra_name, value] : extra) replaced = replaced || name == extra_name;
        if (!replaced) result.emplace_back(text);
    }
    for (const auto& [name, value] : extra) result.push_back(name + "=" + value);
    return result;
}

ExitStatus status_from_wait(int status) {
    if (WIFSIGNALED(status)) {
        return {ExitStatus::Kind::signaled, static_cast<std::uint32_t>(WTERMSIG(status))};
    }
    return {ExitStatus::Kind::exited, static_cast<std::uint32_t>(WEXITSTATUS(status))};
}

// Reaps a killed child once it is gone, so that it does not stay a zombie; the caller does
// not wait for it.
void reap_in_background(int pid) {
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the zombie stays until this process ends.
    }
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), stdin_fd_(other.stdin_fd_), exit_fd_(other.exit_fd_), ended_(other.ended_) {
    other.pid_ = -1;
    other.stdin_fd_ = -1;
    other.exit_fd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        close_stdin();
        close_exit_fd();
        pid_ = other.pid_;
        stdin_fd_ = other.stdin_fd_;
        exit_fd_ = other.exit_fd_;
        ended_ = other.ended_;
        other.pid_ = -1;
        other.stdin_fd_ = -1;
        other.exit_fd_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    close_stdin();
    close_exit_fd();
}

void ChildProcess::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

void ChildProcess::close_exit_fd() {
    if (exit_fd_ >= 0) ::close(exit_fd_);
    exit_fd_ = -1;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (ended_) return ended_;
    if (pid_ < 0) return make_error("no child process");
    int status = 0;
    pid_t answer;
    do {
        answer = ::waitpid(pid_, &status, WNOHANG);
    } while (answer < 0 && errno == EINTR);
    if (answer < 0) return make_error(last_os_error_text());
    if (answer == 0) return std::optional<ExitStatus>{};
    ended_ = status_from_wait(status);
    return ended_;
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto ended = try_wait();
        if (ended.ok() && ended.value()) return ended;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ended;
        if (!ended.ok() || exit_fd_ < 0) {
            // A failed query, or no process descriptor: the whole time is waited, as a plain
            // sleep would, so that a caller's checks keep their spacing.
            std::this_thread::sleep_for(left);
            return try_wait();
        }
        pollfd watched{exit_fd_, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            std::this_thread::sleep_for(left);  // the wait is kept even when the poll fails
            return try_wait();
        }
        // Readable: the child has ended and is reaped by the next round. A wake-up that finds it
        // still running must not spin on the readable descriptor.
        if (ready > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Result<void> ChildProcess::kill() {
    // Once reaped, the pid may belong to another process: never signal it.
    if (ended_ || pid_ < 0) return {};
    auto ended = try_wait();
    // A failed query means the child is no longer ours to signal (reaped elsewhere).
    if (!ended.ok()) return make_error(ended.error());
    if (ended.value()) return {};
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return make_error(last_os_error_text());
    ended = try_wait();
    if (!(ended.ok() && ended.value())) {
        reap_in_background(pid_);
        pid_ = -1;
        close_exit_fd();
    }
    return {};
}

Result<ChildProcess> start_process(const ProcessSpec& spec) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return make_error(last_os_error_text());
    UniqueFd stdin_read = above_standard(UniqueFd(pipe_fds[0]));
    UniqueFd stdin_write = above_standard(UniqueFd(pipe_fds[1]));
    if (!stdin_read.valid() || !stdin_write.valid()) return make_error(last_os_error_text());

    UniqueFd output;
    if (spec.output_file) {
        output = above_standard(open_data_file(*spec.output_file, FileOpen::append, 0666));
    }
    UniqueFd error_output;
    if (output.valid()) {
        error_output = UniqueFd(::fcntl(output.get(), F_DUPFD_CLOEXEC, 3));
    } else {
        output = open_null();
    }
    if (!error_output.valid()) error_output = open_null();

    SpawnFileActions actions;
    ::posix_spawn_file_actions_adddup2(actions.get(), stdin_read.get(), 0);
    if (output.valid()) ::posix_spawn_file_actions_adddup2(actions.get(), output.get(), 1);
    if (error_output.valid()) {
        ::posix_spawn_file_actions_adddup2(actions.get(), error_output.get(), 2);
    }
    // Every descriptor is close-on-exec here, but a library may have opened one without it.
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    if (!spec.working_directory.empty()) {
        ::posix_spawn_file_actions_addchdir_np(actions.get(), spec.working_directory.c_str());
    }

    SpawnAttributes attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    ::posix_spawnattr_setsigmask(attributes.get(), &no_mask);
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argument_texts{spec.program.string()};
    argument_texts.insert(argument_texts.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<std::string> environment_texts = child_environment(spec.extra_environment);
    std::vector<char*> argv = spawn_pointers(argument_texts);
    std::vector<char*> envp = spawn_pointers(environment_texts);

    pid_t pid = -1;
    const int failure = ::posix_spawn(&pid, spec.program.c_str(), actions.get(), attributes.get(),
                                      argv.data(), envp.data());
    if (failure != 0) return make_error(os_error_text(failure));
    // The child is not reaped yet, so the pid cannot name another process here. Without a
    // process descriptor (an old kernel) waits fall back to sleeping.
    // (The system call directly: this glibc's header declares its wrapper without C linkage.)
    UniqueFd exit_fd =
        above_standard(UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
    return ChildProcess(pid, stdin_write.release(), exit_fd.release());
}

void end_process_now(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

Result<std::filesystem::path> current_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return make_error(os_error_text(error.value()));
    return path;
}

std::string signal_name(int signal_number) {
    const char* name = ::sigabbrev_np(signal_number);
    if (name == nullptr) return "?";
    return std::string("SIG") + name;
}

}  // namespace quorvane::platform
