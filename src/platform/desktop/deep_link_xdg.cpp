// POSIX-only code: the deep-link facility as an XDG desktop entry and mimeapps.list default.

#include "platform/desktop/deep_link_xdg.h"

#include <cctype>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/file_text.h"
#include "common/os_error.h"
#include "platform/process.h"

namespace quorvane::platform {

namespace {

constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";

// $<variable> when it is an absolute path, else $HOME/<fallback>.
Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
    // Only an absolute value counts: an unset, empty or relative variable (say XDG_DATA_HOME=data)
    // falls back to $HOME/<fallback>, here $HOME/.local/share.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
        return std::filesystem::path(value);
    }
    const char* home = std::getenv("HOME");
    // Without a usable HOME no location can be derived, so register_all fails before anything is
    // written.
    if (home == nullptr || home[0] == '\0') return make_error("HOME is not set");
    return std::filesystem::path(home) / fallback;
}

// The file a path names once symbolic links are followed; the path itself when it is none. A
// link whose target is missing names that target.
std::filesystem::path link_target(std::filesystem::path path) {
    std::error_code error;
    // The 40-hop cap ends a cycle of links; a path still a link after it is refused by
    // write_if_changed. A failed is_symlink query ends the walk too.
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(path, error); ++hops) {
        const auto target = std::filesystem::read_symlink(path, error);
        if (error) break;
        // A relative link target is resolved against the directory that holds the link, not
        // against the working directory.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// Writes the file through a temporary beside it, so that a reader never sees half of it, and
// only when its content would change: the desktop database is not woken for nothing. A symbolic
// link (a managed dotfile, say) stays a link: its target is replaced, keeping its mode.
Result<void> write_if_changed(const std::filesystem::path& path, const std::string& text) {
    const auto target = link_target(path);
    // A missing or unreadable file never equals the text, so it is always written.
    if (read_whole_file(target) == text) return {};

    std::error_code error;
    if (std::filesystem::is_symlink(target, error)) {
        return make_error("too many levels of symbolic links: " + path.string());
    }
    // The parent folders are made first, so that the first registration works in a home where they
    // do not exist yet.
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) return make_error(os_error_text(error.value()));
    // Taken before the replacement so that the old file's mode can be carried over; on failure the
    // status is not a regular file and the mode step is skipped.
    const auto existing = std::filesystem::status(target, error);
    // The temporary sits in the same directory, so the rename stays on one file system and swaps
    // the content in one step; for mimeapps.list it is .mimeapps.list.tmp.
    const auto temporary = target.parent_path() / ("." + target.filename().string() + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing before the check makes a failed final flush count as a failed write.
        out.close();
        if (!out) {
            std::filesystem::remove(temporary, error);
            return make_error("could not write " + temporary.string());
        }
    }
    // A newly made file keeps the default mode; only an existing regular file passes its mode on.
    if (std::filesystem::is_regular_file(existing)) {
        std::filesystem::permissions(temporary, existing.permissions(), error);
    }
    std::filesystem::rename(temporary, target, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return make_error("could not replace " + target.string());
    }
    return {};
}

bool is_section_header(std::string_view line) {
    return !line.empty() && line.front() == '[';
}

std::string_view trim_right(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    return line;
}

bool same_scheme(std::string_view link, std::string_view scheme) {
    // The scheme must be followed at once by ':' and is compared without regard to case: with
    // scheme "abc", "ABC:x" matches, "abcd:x" does not, and "abc" alone fails the size check.
    if (link.size() <= scheme.size() || link[scheme.size()] != ':') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(link[i])) !=
            std::tolower(static_cast<unsigned char>(scheme[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string desktop_exec_argument(std::string_view argument) {
    std::string quoted;
    // An empty argument is quoted too, so it stays one argument.
    const bool needs_quotes =
        argument.empty() || argument.find_first_of(RESERVED) != std::string_view::npos;
    if (needs_quotes) quoted += '"';
    for (const char c : argument) {
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
    }
    if (needs_quotes) quoted += '"';

    // The value is a desktop-entry string as well: its own escapes, and %% for a literal %.
    std::string value;
    // This pass runs after the quoting, so every backslash the quoting added is doubled: a"b
    // becomes "a\\"b" in the file.
    for (const char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            case '%':
                value += "%%";
                break;
            default:
                value += c;
        }
    }
    return value;
}

std::string desktop_entry_text(const std::filesystem::path& executable,
                               const std::vector<std::string>& schemes) {
    std::string mime_types;
    // Each scheme gives one type ending in ';': schemes {a, b} give
    // x-scheme-handler/a;x-scheme-handler/b;.
    for (const auto& scheme : schemes) mime_types += "x-scheme-handler/" + scheme + ";";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorvane.AI\n"
           "Exec=" +
           desktop_exec_argument(executable.string()) +
           " %u\n"
           "MimeType=" +
           mime_types +
           "\n"
           "NoDisplay=true\n"
           "Terminal=false\n";
}

std::string mimeapps_with_defaults(std::string_view existing,
                                   const std::vector<std::string>& schemes,
                                   std::string_view entry_name) {
    std::vector<std::string> lines;
    std::istringstream in{std::string(existing)};
    // getline drops the line ends; each line gets "\n" back at the end, so a file without a final
    // newline gains one.
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    std::vector<std::string> ours;
    for (const auto& scheme : schemes) {
        ours.push_back("x-scheme-handler/" + scheme + "=" + std::string(entry_name));
    }
    // A line is ours when its key is exactly one of our types, blanks allowed before '=': with
    // scheme "a", "x-scheme-handler/ab=x" is not ours, because "b" follows the key.
    const auto is_ours = [&](std::string_view line) {
        for (const auto& scheme : schemes) {
            const std::string key = "x-scheme-handler/" + scheme;
            std::string_view rest = line;
            if (!rest.starts_with(key)) continue;
            rest.remove_prefix(key.size());
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
                rest.remove_prefix(1);
            }
            if (rest.starts_with('=')) return true;
        }
        return false;
    };

    std::vector<std::string> result;
    bool in_defaults = false;
    bool placed = false;
    for (const auto& line : lines) {
        const std::string_view trimmed = trim_right(line);
        if (is_section_header(trimmed)) {
            in_defaults = trimmed == "[Default Applications]";
            result.push_back(line);
            // Our lines go right after the first [Default Applications] header only; our old lines
            // are dropped from every such section, while matching lines in other sections stay.
            if (in_defaults && !placed) {
                result.insert(result.end(), ours.begin(), ours.end());
                placed = true;
            }
            continue;
        }
        if (in_defaults && is_ours(trimmed)) continue;  // replaced by the lines above
        result.push_back(line);
    }
    if (!placed) {
        // A new section is set apart from the previous text by one blank line, unless the text is
        // empty or already ends in one.
        if (!result.empty() && !result.back().empty()) result.emplace_back();
        result.emplace_back("[Default Applications]");
        result.insert(result.end(), ours.begin(), ours.end());
    }

    std::string text;
    for (const auto& line : result) text += line + "\n";
    return text;
}

XdgDeepLink::XdgDeepLink(std::string identifier, std::vector<std::string> schemes,
                         ExecutableLocator executable)
    : identifier_(std::move(identifier)),
      schemes_(std::move(schemes)),
      executable_(std::move(executable)) {}

Result<void> XdgDeepLink::register_all() {
    // With no schemes nothing is written, and the call succeeds.
    if (schemes_.empty()) return {};
    auto executable = executable_ ? executable_() : current_executable();
    if (!executable) return make_error(executable.error());
    auto data_home = xdg_dir("XDG_DATA_HOME", ".local/share");
    if (!data_home) return make_error(data_home.error());
    auto config_home = xdg_dir("XDG_CONFIG_HOME", ".config");
    if (!config_home) return make_error(config_home.error());

    const std::string entry_name = identifier_ + ".desktop";
    auto written =
        write_if_changed(*data_home / "applications" / entry_name,
                         desktop_entry_text(std::filesystem::absolute(*executable), schemes_));
    // The desktop entry is written first; when that fails, mimeapps.list is left untouched.
    if (!written) return written;

    const auto mimeapps = *config_home / "mimeapps.list";
    std::error_code error;
    // A failed existence query counts as present, so a list whose state is unknown is never
    // overwritten as if empty.
    const bool present = std::filesystem::exists(mimeapps, error) || error;
    const auto existing = read_whole_file(mimeapps);
    // A list that is there but cannot be read holds the user's other defaults: keep it.
    if (present && !existing) return make_error("cannot read " + mimeapps.string());
    return write_if_changed(mimeapps,
                            mimeapps_with_defaults(existing.value_or(""), schemes_, entry_name));
}

void XdgDeepLink::handle_cli_arguments(const std::vector<std::string>& arguments) {
    // Exactly the program path and one link; with no link or with extra arguments nothing changes.
    if (arguments.size() != 2) return;
    const std::string& link = arguments[1];
    for (const auto& scheme : schemes_) {
        if (same_scheme(link, scheme)) {
            // current_ is read by current_link under the same mutex, possibly from another thread.
            std::lock_guard guard(lock_);
            current_ = link;
            return;
        }
    }
}

// Absent until a matching link has been handled; a later link replaces an earlier one.
std::optional<std::string> XdgDeepLink::current_link() const {
    std::lock_guard guard(lock_);
    return current_;
}

}  // namespace quorvane::platform
