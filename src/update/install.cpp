/*
 * Takes the pending update out of shared state, stops the local service, writes an installed
 * record and an installing state, and verifies the signature again. It then turns the bytes into
 * an installer file inside a new private folder and starts that installer. A zip payload is vetted
 * entry by entry (names, links, count, stated sizes) before anything is written, and the real byte
 * count is enforced again while writing. On success the facility ends the process; on failure an
 * error state is written and, when asked, the service is started again and the hidden windows are
 * shown. The facility's installing mutex keeps two installations from overlapping.
 */
#include "update/install.h"

#include <zip.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/data_dir.h"
#include "common/os_error.h"
#include "service/local_service.h"
#include "service/watchdog.h"
#include "update/minisign.h"
#include "update/pending_update.h"
#include "update/state.h"

namespace quorvane {
namespace {

// Passed to stop_service as its number of checks, spaced by the caller's stop_check_interval.
constexpr unsigned kInstallStopChecks = 30;

// Unix mode bits as the zip format stores them in the upper half of the external attributes.
constexpr std::uint32_t kUnixTypeMask = 0170000;
// Compared after shifting the external attributes right by 16 and masking with kUnixTypeMask, so
// only the file-type bits decide, not the permission bits.
constexpr std::uint32_t kUnixSymlink = 0120000;

// zip_discard closes without writing anything back, which fits an archive opened read-only over a
// memory buffer.
struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// The message of a zip error, which is then released.
std::string take_zip_message(zip_error_t& error) {
    // Copied into a std::string before zip_error_fini, since the text belongs to the error that is
    // then released.
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return message;
}

std::string too_large(std::uint64_t limit, std::string_view unit) {
    return "the archive is too large to extract: more than " + std::to_string(limit) + " " +
           std::string(unit);
}

// Uses libzip's own inconsistency message, then the entry name in backquotes and the reason, so a
// refused entry reads like any other damaged-archive error.
std::string damaged(std::string_view name, std::string_view why) {
    zip_error_t error;
    zip_error_init_with_code(&error, ZIP_ER_INCONS);
    return take_zip_message(error) + ": entry `" + std::string(name) + "` " + std::string(why);
}

std::string fs_error(const std::error_code& error) {
    return os_error_text(error.value());
}

// The entry's name split at either separator; absent when it would leave the folder.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
    // Rejects empty names and absolute ones, with either separator counting as a root.
    if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
    if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // a drive letter
    std::vector<std::string> parts;
    std::string part;
    // Called at each separator and at the end: empty and "." components are dropped, and ".."
    // fails the whole name. Example: "./a//b" yields {"a","b"}, "a/../b" yields nothing, and "./"
    // yields an empty list, which the extraction treats as the folder itself.
    auto finish = [&]() -> bool {
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.push_back(part);
        part.clear();
        return true;
    };
    for (char c : name) {
        if (c == '/' || c == '\\') {
            if (!finish()) return std::nullopt;
        } else {
            part.push_back(c);
        }
    }
    if (!finish()) return std::nullopt;
    return parts;
}

// Judged by the raw name's last character, because safe_components drops the trailing empty
// component.
bool is_directory_entry(std::string_view name) {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

bool is_symlink_entry(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) {
        return false;
    }
    // Entries from a non-Unix system, or whose attributes cannot be read, are never taken for
    // links.
    return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixTypeMask) == kUnixSymlink;
}

// An entry to extract: where it goes, and the size its headers state.
struct PlannedEntry {
    std::vector<std::string> parts;
    std::uint64_t stated_size = 0;
};

// Streams one entry into a newly created file in 64 KiB reads. `written` is the running total over
// all entries so far, shared with the caller's loop, so max_total_bytes bounds the real output
// even when stated sizes lie.
Result<void> write_entry(zip_t* archive, zip_uint64_t index, const std::filesystem::path& target,
                         std::uint64_t stated_size, std::uint64_t& written,
                         const ZipLimits& limits) {
    ZipFile entry(zip_fopen_index(archive, index, 0));
    if (!entry) return make_error(zip_strerror(archive));
    // "x": never through anything already at that name.
    UniqueFile out(std::fopen(target.c_str(), "wbx"));
    if (!out) return make_error(last_os_error_text());
    std::array<char, 64 * 1024> buffer;
    std::uint64_t entry_bytes = 0;
    while (true) {
        const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
        if (n < 0) return make_error(zip_file_strerror(entry.get()));
        if (n == 0) break;
        // The limits were checked against the stated sizes; data beyond them is not written.
        entry_bytes += static_cast<std::uint64_t>(n);
        // An entry whose header gave no valid size has stated_size 0, so its first byte already
        // fails here.
        if (entry_bytes > stated_size) {
            return make_error(
                damaged(zip_get_name(archive, index, 0), "is larger than its stated size"));
        }
        written += static_cast<std::uint64_t>(n);
        if (written > limits.max_total_bytes) {
            return make_error(too_large(limits.max_total_bytes, "bytes"));
        }
        if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out.get()) !=
            static_cast<std::size_t>(n)) {
            return make_error(last_os_error_text());
        }
    }
    // release() hands the handle to fclose so that its result can be checked, and the deleter then
    // does not close it a second time. A failing close can mean buffered data never reached the
    // file.
    if (std::fclose(out.release()) != 0) return make_error(last_os_error_text());
    return {};
}

// Case-sensitive: "setup.EXE" does not count.
bool has_installer_extension(const std::filesystem::path& name) {
    const auto extension = name.extension().string();
    return extension == ".exe" || extension == ".msi";
}

Result<void> write_installer_file(const std::filesystem::path& path,
                                  std::span<const std::uint8_t> bytes) {
    UniqueFile out(std::fopen(path.c_str(), "wbx"));
    if (!out) return make_error(last_os_error_text());
    if (std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size()) {
        return make_error(last_os_error_text());
    }
    if (std::fclose(out.release()) != 0) return make_error(last_os_error_text());
    return {};
}

// Replaces all permission bits with read, write and execute for the owner only; group and others
// get nothing.
Result<void> make_owner_executable(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
    if (error) return make_error(fs_error(error));
    return {};
}

// The installer file in `folder`, ready to start.
Result<std::pair<InstallerKind, std::filesystem::path>> prepare_installer(
    InstallerKind kind, std::span<const std::uint8_t> bytes, const std::filesystem::path& folder,
    const std::string& stem, const ZipLimits& limits) {
    // For a zip, the kind is derived again from the extracted file: .msi gives msi and any other
    // match gives nsis, so the returned kind is never zip.
    std::filesystem::path installer;
    if (kind == InstallerKind::zip) {
        auto extracted = extract_installer_archive(bytes, folder, limits);
        if (!extracted) return make_error(extracted.error());
        installer = std::move(extracted.value());
        kind = installer.extension() == ".msi" ? InstallerKind::msi : InstallerKind::nsis;
    } else {
        // Example: product "App" and version "1.2.0" give "App-1.2.0-installer.exe" for nsis
        // bytes.
        installer = folder / (stem + (kind == InstallerKind::msi ? ".msi" : ".exe"));
        if (auto written = write_installer_file(installer, bytes); !written) {
            return make_error(written.error());
        }
    }
    if (auto made = make_owner_executable(installer); !made) return make_error(made.error());
    return std::pair{kind, installer};
}

// Everything after the repeated signature check; Ok once the installer has started. `hidden`
// receives the windows that the clean-up hid.
Result<void> start_installer(const platform::AppHandle& app, const UpdaterFacility& facility,
                             const std::string& version, std::span<const std::uint8_t> bytes,
                             std::vector<std::string>& hidden) {
    // Sniffed from the bytes themselves, so the kind follows the content that was just verified.
    const auto kind = installer_kind(bytes);
    if (!kind) return make_error("invalid updater binary format");

    std::filesystem::path parent = facility.temp_dir;
    // An empty temp_dir falls back to the system temporary directory.
    if (parent.empty()) {
        std::error_code error;
        parent = std::filesystem::temp_directory_path(error);
        if (error) return make_error(fs_error(error));
    }
    const std::string name = facility.product_name + "-" + version;
    auto folder = platform::create_private_folder(parent, name + "-updater-");
    if (!folder) return make_error(folder.error());
    // Removes the private folder and everything written into it; errors are ignored because the
    // call is already failing.
    auto discard_folder = [&] {
        std::error_code ignored;
        std::filesystem::remove_all(*folder, ignored);
    };

    auto prepared =
        prepare_installer(*kind, bytes, *folder, name + "-installer", facility.zip_limits);
    if (!prepared) {
        discard_folder();
        return make_error(prepared.error());
    }

    // The facility's hook wins when set. Otherwise the SYSTEMROOT environment variable is used,
    // and when it is unset, installer_command falls back to a bare msiexec.exe.
    const std::optional<std::string> system_root =
        facility.system_root ? facility.system_root() : [] {
            const char* value = std::getenv("SYSTEMROOT");
            return value ? std::optional<std::string>(value) : std::nullopt;
        }();
    const auto command =
        installer_command(prepared->first, prepared->second, facility.start_arguments, system_root);

    // Windows are hidden before the launch. The list is kept even when the start fails, so
    // give_back can show exactly these again.
    hidden = app->hide_all_windows();
    // A failed start removes the folder. A successful one leaves it, since the installer runs from
    // there.
    if (auto started = facility.launcher->start(command); !started) {
        discard_folder();
        return make_error(started.error());
    }
    return {};
}

// The shell as it was before the installation: its own service running again on its port,
// then the windows that the clean-up hid. Windows hidden before it stay hidden.
void give_back(const platform::AppHandle& app, const std::vector<std::string>& hidden) {
    (void)start_own_service_again(app);  // a start that fails leaves it without, as before
    // Labels whose window no longer exists are skipped.
    for (const auto& label : hidden) {
        if (auto window = app->get_window(label)) window->show();
    }
}

void write_installed_record(const std::string& from, const std::string& to) {
    // "at" is the current Unix time in seconds; the file is replaced atomically, so a reader never
    // sees half of it.
    const nlohmann::json record{{"at", unix_now_secs()}, {"from", from}, {"to", to}};
    // The data directory is not created for this file.
    replace_file_atomically(data_dir() / "update-installed.json", compact_json(record));
}

// A command-line argument as the Windows rules read it back.
std::string quote_windows_argument(const std::string& argument) {
    // Returned unquoted only when it is non-empty and free of blanks and quotes; an empty argument
    // becomes "".
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        return argument;
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        // Backslashes are only counted at first, because their meaning depends on what follows
        // them.
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Before a quote the run of backslashes is doubled and one more escapes the quote:
            // `a\"` becomes `"a\\\""`.
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted.push_back(c);
    }
    // A run at the end is doubled so that it does not escape the closing quote: `a b\` becomes `"a
    // b\\"`.
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    return quoted;
}

}  // namespace

std::optional<InstallerKind> installer_kind(std::span<const std::uint8_t> bytes) {
    auto starts_with = [&](std::initializer_list<std::uint8_t> prefix) {
        return bytes.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), bytes.begin());
    };
    // Any of the four PK-prefixed signatures is taken as zip; input shorter than a prefix never
    // matches it.
    if (starts_with({'P', 'K', 3, 4}) || starts_with({'P', 'K', 5, 6}) ||
        starts_with({'P', 'K', 7, 8}) || starts_with({'P', 'K', '0', '0', 'P', 'K', 3, 4})) {
        return InstallerKind::zip;
    }
    // Any MZ executable is taken as an NSIS installer; no further bytes are checked.
    if (starts_with({'M', 'Z'})) return InstallerKind::nsis;
    // Anything else, including empty input, has no kind.
    if (starts_with({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return InstallerKind::msi;
    return std::nullopt;
}

Result<std::filesystem::path> extract_installer_archive(std::span<const std::uint8_t> bytes,
                                                        const std::filesystem::path& folder,
                                                        const ZipLimits& limits) {
    zip_error_t error;
    zip_error_init(&error);
    // With the last argument 0, libzip does not free the buffer; `bytes` stays owned by the caller
    // for the whole extraction.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) return make_error(take_zip_message(error));
    // ZIP_CHECKCONS asks libzip for stricter consistency checks when opening, so some damaged
    // archives fail here already.
    ZipArchive archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
        // When the open fails, the source is still owned here and must be freed; once the open
        // succeeds, the archive owns it.
        zip_source_free(source);
        return make_error(take_zip_message(error));
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) return make_error(zip_strerror(archive.get()));
    // Checked before any stat, so an archive claiming a huge entry count does no per-entry work.
    if (static_cast<std::uint64_t>(count) > limits.max_entries) {
        return make_error(too_large(limits.max_entries, "entries"));
    }

    // Every name is checked and the announced sizes are added up before anything is written.
    std::vector<PlannedEntry> entries;
    std::uint64_t announced = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        if (zip_stat_index(archive.get(), index, 0, &stat) != 0) {
            return make_error(zip_strerror(archive.get()));
        }
        // A name libzip cannot report counts as empty, which safe_components refuses.
        const std::string name = (stat.valid & ZIP_STAT_NAME) ? stat.name : "";
        auto parts = safe_components(name);
        if (!parts) return make_error(damaged(name, "would be written outside its folder"));
        if (is_symlink_entry(archive.get(), index)) {
            return make_error(damaged(name, "is a symbolic link"));
        }
        // Header sizes may lie; write_entry checks them again against the bytes actually read.
        const std::uint64_t stated = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
        announced += stated;
        // Example with a limit of 100: entries stating 60 and 50 fail on the second one, before
        // anything is written.
        if (announced > limits.max_total_bytes) {
            return make_error(too_large(limits.max_total_bytes, "bytes"));
        }
        entries.push_back({std::move(*parts), stated});
    }

    std::optional<std::filesystem::path> installer;
    std::uint64_t written = 0;
    // A second pass in the same order uses the vetted parts rather than the raw names; only the
    // directory test reads the raw name.
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const auto& [parts, stated_size] = entries[static_cast<std::size_t>(i)];
        std::filesystem::path target = folder;
        for (const auto& part : parts) target /= part;
        const bool directory = is_directory_entry(zip_get_name(archive.get(), index, 0));
        std::error_code fs;
        // An empty parts list, from a name like "./", creates the folder itself.
        if (directory || parts.empty()) {
            std::filesystem::create_directories(target, fs);
            if (fs) return make_error(fs_error(fs));
            continue;
        }
        // Parent folders are created for files whose folder entry is missing or comes later.
        std::filesystem::create_directories(target.parent_path(), fs);
        if (fs) return make_error(fs_error(fs));
        if (auto done = write_entry(archive.get(), index, target, stated_size, written, limits);
            !done) {
            return make_error(done.error());
        }
        // Only the first top-level match counts. Files in subfolders and later matches are still
        // extracted but not chosen.
        if (!installer && parts.size() == 1 && has_installer_extension(target)) installer = target;
    }
    // Also reached for an archive with no entries.
    if (!installer) return make_error("binary for the current target not found in the archive");
    return *installer;
}

// Each argument is first quoted for a Windows command line, and the results are joined by blanks.
// Then every quote is doubled for the MSI property. Example: {"--x", "a b"} joins to `--x "a b"`
// and returns `--x ""a b""`.
std::string launch_app_args(const std::vector<std::string>& arguments) {
    std::string joined;
    for (const auto& argument : arguments) {
        if (!joined.empty()) joined.push_back(' ');
        joined += quote_windows_argument(argument);
    }
    std::string escaped;
    for (char c : joined) {
        escaped.push_back(c);
        if (c == '"') escaped.push_back('"');
    }
    return escaped;
}

platform::InstallerCommand installer_command(InstallerKind kind,
                                             const std::filesystem::path& installer,
                                             const std::vector<std::string>& start_arguments,
                                             const std::optional<std::string>& system_root) {
    platform::InstallerCommand command;
    if (kind == InstallerKind::msi) {
        // msiexec is taken from System32 under the system root when that is known, otherwise by
        // bare name.
        command.program = system_root
                              ? std::filesystem::path(*system_root) / "System32" / "msiexec.exe"
                              : std::filesystem::path("msiexec.exe");
        // /i names the package; AUTOLAUNCHAPP and LAUNCHAPPARGS carry the relaunch, the latter
        // with quotes around its doubled-quote value.
        command.arguments = {"/i",
                             installer.string(),
                             "/passive",
                             "/promptrestart",
                             "AUTOLAUNCHAPP=True",
                             "LAUNCHAPPARGS=\"" + launch_app_args(start_arguments) + "\""};
        return command;
    }
    command.program = installer;
    // The fixed switches come first, then every start argument, unchanged and each as its own
    // argument, after /ARGS.
    command.arguments = {"/P", "/UPDATE", "/R", "/ARGS"};
    command.arguments.insert(command.arguments.end(), start_arguments.begin(),
                             start_arguments.end());
    return command;
}

bool install_pending_update(const platform::AppHandle& app, const InstallOptions& options) {
    auto& facility = app->state<UpdaterFacility>();
    auto& pending = app->state<PendingUpdate>();
    // Held for the whole installation, so concurrent callers run one after the other and the
    // second finds nothing pending.
    std::lock_guard installing(facility.installing);

    std::optional<std::pair<UpdateDescription, std::vector<std::uint8_t>>> taken;
    {
        std::lock_guard guard(pending.lock);
        // Swapped out under the pending lock, so the update is taken exactly once; it is gone from
        // PendingUpdate even when the installation then fails.
        taken.swap(pending.update);
    }
    if (!taken) return false;
    const UpdateDescription& update = taken->first;
    const std::vector<std::uint8_t>& bytes = taken->second;

    // The service is stopped before any record or check, so it stays stopped when verification
    // fails, unless give_back restarts it.
    stop_service(app->state<LocalService>(), kInstallStopChecks, options.stop_check_interval);

    // Both records are written before the signature check; on failure the state is then
    // overwritten with an error record.
    write_installed_record(to_string(facility.current_version), update.version);
    write_update_state(installing_record(update.version));

    Result<void> outcome =
        verify_signature(bytes, update.signature, update.config.pubkey, update.version);
    std::vector<std::string> hidden;
    if (outcome) outcome = start_installer(app, facility, update.version, bytes, hidden);
    if (outcome) {
        // end_process follows only a started installer.
        facility.end_process();
        return true;
    }
    write_update_state(installation_error_record(update.version, outcome.error()));
    // exit_begun is set by note_exit_begun; once the exit has begun, its own stop sequence follows
    // and nothing is given back.
    if (options.give_back_on_failure && !facility.exit_begun) give_back(app, hidden);
    return false;
}

void note_exit_begun(const platform::AppHandle& app) {
    // Read by install_pending_update after a failed installation.
    app->state<UpdaterFacility>().exit_begun = true;
}

}  // namespace quorvane
