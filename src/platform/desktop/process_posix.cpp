// POSIX-only code: child processes.
#include "platform/process.h"

namespace quorvane::platform {
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), stdin_fd_(other.stdin_fd_), ended_(other.ended_) {
    other.pid_ = -1;
    other.stdin_fd_ = -1;
}
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    pid_ = other.pid_;
    stdin_fd_ = other.stdin_fd_;
    other.pid_ = -1;
    other.stdin_fd_ = -1;
    return *this;
}
ChildProcess::~ChildProcess() = default;
void ChildProcess::close_stdin() {}
Result<std::optional<ExitStatus>> ChildProcess::try_wait() { return std::optional<ExitStatus>{}; }
Result<void> ChildProcess::kill() { return {}; }
Result<ChildProcess> start_process(const ProcessSpec&) { return make_error("not yet"); }
Result<std::filesystem::path> current_executable() { return make_error("not yet"); }
std::string signal_name(int) { return "?"; }
}  // namespace quorvane::platform
