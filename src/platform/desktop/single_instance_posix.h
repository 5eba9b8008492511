#pragma once

// POSIX-only code: the single-instance facility as a per-user lock file and a Unix-domain socket
// beside it. The holder of the lock (flock, released by the kernel when the holder ends in any
// way) is the first instance and listens on the socket; a later start connects, sends its
// working directory and arguments, waits for the answer and is then a second start.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "platform/desktop/unique_fd.h"
#include "platform/single_instance.h"

namespace quorvane::platform {

// The largest hand-over the first instance reads, its header included: the longest command
// line execve accepts under any stack limit, with the working directory and the framing.
std::size_t max_second_start_bytes();

// A 4-byte little-endian length, then "quorvane-second-start\0", the working directory and each
// argument as the bytes the second process received, every field ended by a NUL byte. The first
// instance answers once it has handled the hand-over; the answer's first byte is 'o' ("ok"), or 'r'
// ("refused") for a hand-over longer than it reads, sent at once after the length. A connection it
// drops gets no answer.
std::string encode_second_start(const SecondStart& start);
// The body after the length: absent unless it is exactly that form with at least the program
// path among the arguments. Each field becomes UTF-8 text, invalid sequences replaced by U+FFFD.
std::optional<SecondStart> decode_second_start(std::string_view body);

// $XDG_RUNTIME_DIR when it is an absolute path to a folder of this user that nobody else may
// enter and the socket's path in it fits a socket address; else <temporary directory>/<name>-<uid>,
// made 0700. A fallback folder that is a symbolic link, not a folder or owned by another user is
// refused.
Result<std::filesystem::path> single_instance_directory(std::string_view name);

struct SingleInstanceOptions {
    std::filesystem::path directory;  // holds <name>.lock and <name>.sock
    std::string name;
    std::uint32_t peer_uid = 0;  // the only user id whose hand-overs are accepted
    // How long a second start keeps trying to reach a first instance that holds the lock.
    std::chrono::milliseconds connect_limit{5000};
    // How long a second start waits for the answer once its hand-over has been sent.
    std::chrono::milliseconds answer_limit{5000};
    // How long the first instance waits for the whole hand-over of one connection, from its
    // accept.
    std::chrono::milliseconds receive_limit{2000};
};

class PosixSingleInstance : public SingleInstance {
  public:
    // For this user and session, named from the application identifier. The arguments are
    // handed over as they are, whatever their bytes.
    PosixSingleInstance(std::string identifier, std::vector<std::string> arguments);
    PosixSingleInstance(SingleInstanceOptions options, std::vector<std::string> arguments);
    ~PosixSingleInstance() override;
    PosixSingleInstance(const PosixSingleInstance&) = delete;
    PosixSingleInstance& operator=(const PosixSingleInstance&) = delete;

    Result<Role> initialise(SecondStartReceiver receiver) override;

    std::filesystem::path socket_path() const;
    std::filesystem::path lock_path() const;

  private:
    Result<void> listen_as_first();
    enum class HandOver { not_made, made, refused };
    HandOver hand_over(int socket_fd);
    void serve();

    std::optional<std::string> identifier_;  // the directory is resolved at initialisation
    SingleInstanceOptions options_;
    std::vector<std::string> arguments_;
    SecondStartReceiver receiver_;
    UniqueFd lock_;
    UniqueFd listener_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace quorvane::platform
