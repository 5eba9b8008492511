// POSIX-only code: the single-instance facility on a lock file and a Unix-domain socket.

#include "platform/desktop/single_instance_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/os_error.h"
#include "common/unicode.h"

namespace quorvane::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMagic{"quorvane-second-start\0", 22};
constexpr std::string_view kAnswer = "ok";
constexpr std::string_view kRefusal = "refused";
constexpr std::size_t kLengthBytes = 4;
constexpr auto kRetryPause = std::chrono::milliseconds(20);
// execve's strings: a quarter of the stack limit, never over 3/4 of 8 MiB (Linux 4.13 on).
constexpr std::size_t kKernelArgumentCeiling = 6 * 1024 * 1024;
// Each open connection holds a descriptor of this process, which shares its limit (often 1024)
// with GTK, WebKit, the service's pipes and the logs. Real second starts come a few at a time;
// a client past this many waits in the backlog until an open one is answered or runs out of time.
constexpr std::size_t kMaxOpenConnections = 256;
constexpr int kBacklog = SOMAXCONN;
constexpr std::size_t kReceiveChunk = 64 * 1024;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is readable or the deadline has passed.
bool readable_before(int fd, Clock::time_point deadline) {
    while (true) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::optional<std::uint32_t> peer_uid(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return credentials.uid;
}

std::string socket_file_name(std::string_view name) {
    return std::string(name) + ".sock";
}

bool fits_socket_address(const std::filesystem::path& path) {
    return path.native().size() < sizeof(sockaddr_un::sun_path);
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (!fits_socket_address(path)) return make_error("the socket path is too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// A folder of this user alone: no symbolic link, a folder, owned by `uid`, no access for others.
bool private_folder(const std::filesystem::path& path, uid_t uid) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 077) == 0;
}

std::string working_directory() {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    return error ? std::string() : path.string();
}

std::uint32_t message_length(std::string_view header) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kLengthBytes; ++i) {
        length |= std::uint32_t{static_cast<unsigned char>(header[i])} << (8 * i);
    }
    return length;
}

// One client of the listener: its own deadline and what it has sent so far.
struct Connection {
    UniqueFd fd;
    Clock::time_point deadline;
    std::string received;  // the length, then as much of the body as has come
};

enum class Progress { incomplete, complete, too_large, dropped };

// Reads what the client has sent, never past the end of its hand-over.
Progress receive_available(Connection& connection, std::size_t max_bytes) {
    auto& received = connection.received;
    while (true) {
        std::size_t total = kLengthBytes;
        if (received.size() >= kLengthBytes) {
            const std::uint32_t length = message_length(received);
            if (length < kMagic.size()) return Progress::dropped;
            if (length > max_bytes - kLengthBytes) return Progress::too_large;
            total += length;
            if (received.size() == total) return Progress::complete;
            received.reserve(total);
        }
        const std::size_t have = received.size();
        const std::size_t wanted = std::min(total - have, kReceiveChunk);
        received.resize(have + wanted);
        const ssize_t got = ::recv(connection.fd.get(), received.data() + have, wanted, 0);
        received.resize(have + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::incomplete;
        return Progress::dropped;  // closed before the end, or broken
    }
}

// Whether the connection stays open for more. Anything but a whole, well-formed hand-over is
// dropped without an answer, except one too long to read, which is refused at once.
bool serve_connection(Connection& connection, bool readable, Clock::time_point polled,
                      std::size_t max_bytes, const SecondStartReceiver& receiver) {
    if (!readable) return connection.deadline > polled;
    switch (receive_available(connection, max_bytes)) {
        case Progress::incomplete:
            return connection.deadline > polled;
        case Progress::too_large:
            (void)send_all(connection.fd.get(), kRefusal);
            return false;
        case Progress::dropped:
            return false;
        case Progress::complete:
            break;
    }
    auto start = decode_second_start(std::string_view(connection.received).substr(kLengthBytes));
    if (!start) return false;
    if (receiver) receiver(std::move(*start));
    (void)send_all(connection.fd.get(), kAnswer);
    return false;
}

}  // namespace

std::size_t max_second_start_bytes() {
    // Not this process's own limit: the second start may run under a larger stack limit.
    return kLengthBytes + kMagic.size() + PATH_MAX + kKernelArgumentCeiling;
}

std::string encode_second_start(const SecondStart& start) {
    std::string body(kMagic);
    body.append(start.working_directory).push_back('\0');
    for (const auto& argument : start.arguments) body.append(argument).push_back('\0');
    std::string message(kLengthBytes, '\0');
    const auto size = static_cast<std::uint32_t>(body.size());
    for (std::size_t i = 0; i < kLengthBytes; ++i) {
        message[i] = static_cast<char>((size >> (8 * i)) & 0xff);
    }
    return message + body;
}

std::optional<SecondStart> decode_second_start(std::string_view body) {
    if (!body.starts_with(kMagic)) return std::nullopt;
    body.remove_prefix(kMagic.size());
    if (body.empty() || body.back() != '\0') return std::nullopt;
    std::vector<std::string> fields;
    while (!body.empty()) {
        const auto end = body.find('\0');
        fields.push_back(utf8_lossy(body.substr(0, end)));
        body.remove_prefix(end + 1);
    }
    if (fields.size() < 2) return std::nullopt;  // the working directory and the program path
    SecondStart start;
    start.working_directory = std::move(fields.front());
    start.arguments.assign(std::make_move_iterator(fields.begin() + 1),
                           std::make_move_iterator(fields.end()));
    return start;
}

Result<std::filesystem::path> single_instance_directory(std::string_view name) {
    const uid_t uid = ::geteuid();
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/') {
        struct stat info {};
        // The runtime folder may itself be reached through a link; its owner and mode count.
        if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid &&
            (info.st_mode & 077) == 0 &&
            fits_socket_address(std::filesystem::path(runtime) / socket_file_name(name))) {
            return std::filesystem::path(runtime);
        }
    }
    std::error_code error;
    auto temporary = std::filesystem::temp_directory_path(error);
    if (error) temporary = "/tmp";
    const auto folder = temporary / (std::string(name) + "-" + std::to_string(uid));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return make_error("cannot create " + folder.string() + ": " + last_os_error_text());
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid) {
        return make_error(folder.string() + " is not a folder of this user");
    }
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return make_error("cannot make " + folder.string() + " private: " + last_os_error_text());
    }
    if (!private_folder(folder, uid)) return make_error(folder.string() + " is not private");
    return folder;
}

PosixSingleInstance::PosixSingleInstance(std::string identifier, std::vector<std::string> arguments)
    : identifier_(std::move(identifier)), arguments_(std::move(arguments)) {
    options_.name = *identifier_;
    options_.peer_uid = ::geteuid();
}

PosixSingleInstance::PosixSingleInstance(SingleInstanceOptions options,
                                         std::vector<std::string> arguments)
    : options_(std::move(options)), arguments_(std::move(arguments)) {}

PosixSingleInstance::~PosixSingleInstance() {
    stopping_ = true;
    if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_.valid()) {
        std::error_code ignored;
        std::filesystem::remove(socket_path(), ignored);
    }
}

std::filesystem::path PosixSingleInstance::socket_path() const {
    return options_.directory / socket_file_name(options_.name);
}

std::filesystem::path PosixSingleInstance::lock_path() const {
    return options_.directory / (options_.name + ".lock");
}

Result<SingleInstance::Role> PosixSingleInstance::initialise(SecondStartReceiver receiver) {
    receiver_ = std::move(receiver);
    if (identifier_) {
        auto directory = single_instance_directory(*identifier_);
        if (!directory) return make_error(directory.error());
        options_.directory = *directory;
    }
    auto address = socket_address(socket_path());
    if (!address) return make_error(address.error());

    lock_.reset(::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_.valid()) {
        return make_error("cannot open " + lock_path().string() + ": " + last_os_error_text());
    }

    const auto deadline = Clock::now() + options_.connect_limit;
    while (true) {
        if (::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) {
            if (auto listening = listen_as_first(); !listening)
                return make_error(listening.error());
            return Role::first;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return make_error("cannot lock " + lock_path().string() + ": " + last_os_error_text());
        }
        // Another start holds the lock; it may not be listening yet, or it may just have ended.
        UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connection.valid() &&
            ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address.value()),
                      sizeof(sockaddr_un)) == 0) {
            const HandOver handed = hand_over(connection.get());
            if (handed == HandOver::made) {
                lock_.reset();
                return Role::second;
            }
            // Waiting would not help: the start fails at once, as a failed build (exit code 1
            // and one line on standard error).
            if (handed == HandOver::refused) {
                return make_error(
                    "the running instance refuses this start's arguments as too long");
            }
        }
        if (Clock::now() >= deadline) {
            return make_error("the running instance does not answer on " + socket_path().string());
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

PosixSingleInstance::HandOver PosixSingleInstance::hand_over(int socket_fd) {
    // The socket lies in a folder of this user, but the listener must be this user too.
    if (peer_uid(socket_fd) != options_.peer_uid) return HandOver::not_made;
    const bool sent = send_all(socket_fd, encode_second_start({arguments_, working_directory()}));
    // A refusal comes before the first instance closes, so it is there when sending failed. The
    // answer to a whole hand-over comes once the first instance has handled it; whatever else
    // comes, or nothing, the hand-over has been made.
    char answer[8];
    ssize_t got = -1;
    if (!sent || readable_before(socket_fd, Clock::now() + options_.answer_limit)) {
        got = ::recv(socket_fd, answer, sizeof answer, MSG_DONTWAIT);
    }
    if (got > 0 && answer[0] == kRefusal.front()) return HandOver::refused;
    return sent ? HandOver::made : HandOver::not_made;
}

Result<void> PosixSingleInstance::listen_as_first() {
    const auto path = socket_path();
    auto address = socket_address(path);
    // A socket file left by an instance that was killed: the lock says it is gone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return make_error("cannot remove " + path.string() + ": " + last_os_error_text());
    }
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_.valid()) return make_error("cannot create a socket: " + last_os_error_text());
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address.value()),
               sizeof(sockaddr_un)) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listener_.get(), kBacklog) != 0 ||
        ::fcntl(listener_.get(), F_SETFL, O_NONBLOCK) != 0) {
        const std::string error = last_os_error_text();
        listener_.reset();
        return make_error("cannot listen on " + path.string() + ": " + error);
    }
    try {
        thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error& error) {
        listener_.reset();
        return make_error(std::string("cannot start the listener thread: ") + error.what());
    }
    return {};
}

// One thread serves every open connection side by side, so a client that sends nothing costs the
// others nothing. A whole hand-over is passed to the receiver on this thread and answered when
// the receiver returns.
void PosixSingleInstance::serve() {
    const std::size_t max_bytes = max_second_start_bytes();
    std::vector<Connection> open;
    std::vector<pollfd> entries;
    Clock::time_point accept_again{};
    while (!stopping_) {
        const bool room = open.size() < kMaxOpenConnections;
        const bool accepting = room && Clock::now() >= accept_again;
        std::optional<Clock::time_point> wake;
        if (room && !accepting) wake = accept_again;
        entries.assign(1, pollfd{listener_.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
        for (const auto& connection : open) {
            entries.push_back(pollfd{connection.fd.get(), POLLIN, 0});
            wake = wake ? std::min(*wake, connection.deadline) : connection.deadline;
        }
        const int ready = ::poll(entries.data(), entries.size(), wake ? remaining_ms(*wake) : -1);
        if (ready < 0 && errno != EINTR) {
            std::this_thread::sleep_for(kAcceptPause);
            continue;
        }
        if (stopping_) break;

        // What came in by the time of the poll counts, also when its deadline has passed since.
        const auto polled = Clock::now();
        std::vector<Connection> still_open;
        for (std::size_t i = 0; i < open.size(); ++i) {
            const bool readable = ready > 0 && entries[i + 1].revents != 0;
            if (serve_connection(open[i], readable, polled, max_bytes, receiver_)) {
                still_open.push_back(std::move(open[i]));
            }
        }
        open = std::move(still_open);

        if (ready <= 0 || (entries[0].revents & POLLIN) == 0) continue;
        while (open.size() < kMaxOpenConnections) {
            UniqueFd client(
                ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!client.valid()) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors, for instance: try again a little later.
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    accept_again = Clock::now() + kAcceptPause;
                }
                break;
            }
            // Another user's connection is closed at once.
            if (peer_uid(client.get()) != options_.peer_uid) continue;
            open.push_back({std::move(client), Clock::now() + options_.receive_limit, {}});
        }
    }
}

}  // namespace quorvane::platform
