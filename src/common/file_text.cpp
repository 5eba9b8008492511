/*
 * Opens, reads and writes small files through raw descriptors held by UniqueFd. Every open goes
 * through open_regular, which refuses anything but a regular file. read_to_end and write_all loop
 * over the system calls and retry when a signal interrupts them. The data-folder entry points add
 * O_NOFOLLOW, and read_data_file caps the read at SMALL_FILE_LIMIT. replace_file_atomically writes
 * a create_new temporary file, then renames it, so the target name moves from the old file to a
 * fully written one in a single step.
 */
#include "common/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace quorvane {

namespace {

// Opened without waiting (a pipe without a writer would hold the open for good), then kept
// only when it is a regular file, and made blocking again for plain reads and writes.
UniqueFd open_regular(const std::filesystem::path& path, int flags, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd.valid()) return fd;
    struct stat info {};
    // The test uses fstat on the open descriptor, not on the path, so it checks the very file that
    // was opened; returning an empty UniqueFd closes that descriptor.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return {};
    return fd;
}

int open_flags(FileOpen how) {
    switch (how) {
        case FileOpen::read:
            return O_RDONLY;
        case FileOpen::append:
            return O_WRONLY | O_APPEND | O_CREAT;
        case FileOpen::create_new:
            return O_WRONLY | O_CREAT | O_EXCL;
    }
    // A value outside the three enumerators falls back to read-only.
    return O_RDONLY;
}

std::optional<std::string> read_to_end(const UniqueFd& fd, std::optional<std::size_t> limit) {
    if (!fd.valid()) return std::nullopt;
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        // The limit is checked after each append, so a file of exactly limit bytes passes and one
        // byte more fails; with no limit the read runs to end of file.
        if (limit && text.size() > *limit) return std::nullopt;
    }
}

bool write_all(const UniqueFd& fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t put = ::write(fd.get(), text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        // A zero-byte write also counts as failure, so the loop cannot spin without making
        // progress.
        if (put <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

}  // namespace

UniqueFd open_data_file(const std::filesystem::path& path, FileOpen how, mode_t mode) {
    return open_regular(path, open_flags(how) | O_NOFOLLOW, mode);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    return read_to_end(open_regular(path, O_RDONLY, 0), std::nullopt);
}

std::optional<std::string> read_data_file(const std::filesystem::path& path) {
    return read_to_end(open_data_file(path, FileOpen::read), SMALL_FILE_LIMIT);
}

std::optional<std::uintmax_t> data_file_size(const std::filesystem::path& path) {
    const UniqueFd fd = open_data_file(path, FileOpen::read);
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return std::nullopt;
    return static_cast<std::uintmax_t>(info.st_size);
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view text) {
    std::error_code ignored;
    // A name of its own per write, so that writers on different threads never share one.
    std::random_device random;
    auto temp = path;
    // Example: data/state.json becomes data/state.json.<number>.tmp, where the two draws form the
    // high and low 32 bits of the number.
    temp += "." + std::to_string((std::uint64_t{random()} << 32) | random()) + ".tmp";
    {
        const UniqueFd fd = open_data_file(temp, FileOpen::create_new);
        if (!fd.valid()) return;
        if (!write_all(fd, text)) {
            std::filesystem::remove(temp, ignored);
            return;
        }
    }
    std::error_code error;
    std::filesystem::rename(temp, path, error);
    if (error) std::filesystem::remove(temp, ignored);
}

}  // namespace quorvane
