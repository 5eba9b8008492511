#pragma once

// Child processes as the supervisor needs them: start with an environment, a working directory,
// a standard-input pipe and the output appended to a file; ask whether the child has ended, at
// once or within a time; kill it. The implementation is POSIX (platform/desktop/process_posix.cpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quorvane::platform {

// How a child ended: with an exit code, or by a signal.
struct ExitStatus {
    enum class Kind { exited, signaled };
    Kind kind = Kind::exited;
    std::uint32_t value = 0;  // the exit code or the signal number
};

// Owner of a started child: its process id, the writing end of its standard-input pipe and a
// descriptor that becomes readable when the child ends (-1 when the system gives none).
// Move-only. Dropping it closes the pipe; it never kills the child.
class ChildProcess {
  public:
    ChildProcess(int pid, int stdin_fd, int exit_fd = -1)
        : pid_(pid), stdin_fd_(stdin_fd), exit_fd_(exit_fd) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    int pid() const { return pid_; }

    // Closes the shell's end of the standard-input pipe: the child's signal to stop.
    void close_stdin();

    // Without waiting: the status once the child has ended (it is then reaped), absent while it
    // runs, an error when the query fails.
    Result<std::optional<ExitStatus>> try_wait();

    // As try_wait, but waits up to `timeout` for the child to end, returning as soon as it has.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);

    // SIGKILL. A child that has already ended counts as done. Does not wait; a killed child is
    // reaped in the background so that it does not stay a zombie.
    Result<void> kill();

  private:
    void close_exit_fd();

    int pid_ = -1;
    int stdin_fd_ = -1;
    int exit_fd_ = -1;
    std::optional<ExitStatus> ended_;
};

struct ProcessSpec {
    std::filesystem::path program;
    std::vector<std::string> arguments;  // after the program
    std::filesystem::path working_directory;
    // Added to this process's environment, replacing variables of the same name.
    std::vector<std::pair<std::string, std::string>> extra_environment;
    // Standard output and standard error appended to this file; the null device when absent
    // or when it cannot be opened as a regular file (a link is not followed).
    std::optional<std::filesystem::path> output_file;
};

// Starts the program. The child's standard input is a fresh pipe whose writing end only the
// returned owner holds; no other descriptor of this process reaches the child.
// A failed start (the program missing, for instance) is returned as os_error_text(errno).
Result<ChildProcess> start_process(const ProcessSpec& spec);

// The path of the running executable.
Result<std::filesystem::path> current_executable();

// Ends this process at once with `code` once standard output and error are flushed: no exit
// handlers and no static destructors, which background threads may still be using.
[[noreturn]] void end_process_now(int code);

// "SIGKILL" for 9 and so on; "?" when the number has no name.
std::string signal_name(int signal_number);

}  // namespace quorvane::platform
