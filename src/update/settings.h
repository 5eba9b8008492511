#pragma once

// The user's update settings (settings.json) and the per-installation id (install-id).

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

struct UpdateSettings {
    bool enabled = true;
    std::string channel = "stable";  // "stable" or "beta"
};

// settings.json text as read; anything unreadable, invalid or odd gives the defaults.
UpdateSettings parse_update_settings(std::string_view text);

// Reads settings.json in the data directory anew. Never fails.
UpdateSettings read_update_settings();

// At least 16 bytes, only hexadecimal digits of either case and "-".
bool is_acceptable_install_id(std::string_view id);

// The generated id: nanoseconds since 1970 (from 100-ns ticks since 1601; 0 before 1970),
// exclusive-or a stack address in the low 64 bits and the process id in bits 64 to 95,
// written as 32 lower-case hex digits in groups of 8-4-4-4-12.
std::string make_install_id(std::uint64_t ticks_since_1601, std::uint64_t stack_address,
                            std::uint32_t process_id);

// The id in install-id when acceptable (trimmed, otherwise unchanged); else a new one, which
// is written to install-id after creating the data directory (errors ignored). Never fails.
std::string get_or_create_install_id();

}  // namespace quorvane
