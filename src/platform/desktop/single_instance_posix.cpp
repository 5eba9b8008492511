// POSIX-only code: the single-instance facility on a lock file and a Unix-domain socket.

#include "platform/desktop/single_instance_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/os_error.h"

namespace quorvane::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMagic{"quorvane-second-start\0", 22};
constexpr std::string_view kAnswer = "ok";
constexpr std::size_t kLengthBytes = 4;
constexpr auto kRetryPause = std::chrono::milliseconds(20);

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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

// Reads exactly `size` bytes before the deadline.
bool receive_exactly(int fd, char* data, std::size_t size, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < size) {
        if (!readable_before(fd, deadline)) return false;
        const ssize_t got = ::recv(fd, data + done, size - done, MSG_DONTWAIT);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            return false;
        }
    }
    return true;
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

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) {
        return make_error("the socket path is too long: " + text);
    }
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

}  // namespace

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
    if (body.size() + kLengthBytes > kMaxSecondStartBytes || !body.starts_with(kMagic)) {
        return std::nullopt;
    }
    body.remove_prefix(kMagic.size());
    if (body.empty() || body.back() != '\0') return std::nullopt;
    std::vector<std::string> fields;
    while (!body.empty()) {
        const auto end = body.find('\0');
        fields.emplace_back(body.substr(0, end));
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
            (info.st_mode & 077) == 0) {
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
    return options_.directory / (options_.name + ".sock");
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
                      sizeof(sockaddr_un)) == 0 &&
            hand_over(connection.get())) {
            lock_.reset();
            return Role::second;
        }
        if (Clock::now() >= deadline) {
            return make_error("the running instance does not answer on " + socket_path().string());
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

bool PosixSingleInstance::hand_over(int socket_fd) {
    // The socket lies in a folder of this user, but the listener must be this user too.
    if (peer_uid(socket_fd) != options_.peer_uid) return false;
    if (!send_all(socket_fd, encode_second_start({arguments_, working_directory()}))) return false;
    // The answer comes once the first instance has handled the hand-over; whatever comes, or
    // nothing, the hand-over has been made.
    char answer[8];
    if (readable_before(socket_fd, Clock::now() + options_.answer_limit)) {
        (void)::recv(socket_fd, answer, sizeof answer, MSG_DONTWAIT);
    }
    return true;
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
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listener_.get(), 16) != 0) {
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

void PosixSingleInstance::serve() {
    while (!stopping_) {
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.valid()) {
            serve_one(std::move(client));
        } else if (errno != EINTR && errno != ECONNABORTED && !stopping_) {
            // Out of descriptors, for instance: try again a little later.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

void PosixSingleInstance::serve_one(UniqueFd client) {
    // Anything but a whole, well-formed hand-over of this user is dropped without an answer.
    if (peer_uid(client.get()) != options_.peer_uid) return;
    const auto deadline = Clock::now() + options_.receive_limit;
    unsigned char length_bytes[kLengthBytes];
    if (!receive_exactly(client.get(), reinterpret_cast<char*>(length_bytes), kLengthBytes,
                         deadline)) {
        return;
    }
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kLengthBytes; ++i)
        length |= std::uint32_t{length_bytes[i]} << (8 * i);
    if (length < kMagic.size() || length > kMaxSecondStartBytes - kLengthBytes) return;
    std::string body(length, '\0');
    if (!receive_exactly(client.get(), body.data(), body.size(), deadline)) return;
    auto start = decode_second_start(body);
    if (!start) return;
    if (receiver_) receiver_(std::move(*start));
    (void)send_all(client.get(), kAnswer);
}

}  // namespace quorvane::platform
