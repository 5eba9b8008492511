/*
 * Reads the user's update settings and keeps a per-installation id in the data directory. Settings
 * parsing falls back to the defaults field by field. get_or_create_install_id reuses a stored id,
 * or builds one with make_install_id from the clock, a stack address and the process id, then
 * stores it.
 */
#include "update/settings.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/data_dir.h"
#include "common/file_text.h"
#include "common/unicode.h"
#include "update/process_id.h"
#include "update/update_text.h"

namespace quorvane {

using update_text::is_valid_utf8;
namespace {

constexpr std::uint64_t TICKS_1601_TO_1970 = 116'444'736'000'000'000ULL;
constexpr std::uint64_t TICKS_PER_SECOND = 10'000'000ULL;

// Converts the system clock to 100-ns ticks since 1970 and shifts them to a 1601 base. One second
// after 1970 gives TICKS_1601_TO_1970 + 10,000,000.
std::uint64_t ticks_since_1601_now() {
    using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    auto since_1970 =
        std::chrono::duration_cast<ticks>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Before 1601 there are no ticks; make_install_id turns anything before 1970 into 0.
    if (since_1970 < -static_cast<std::int64_t>(TICKS_1601_TO_1970)) {
        return 0;
    }
    return static_cast<std::uint64_t>(since_1970 + static_cast<std::int64_t>(TICKS_1601_TO_1970));
}

bool is_id_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

}  // namespace

UpdateSettings parse_update_settings(std::string_view text) {
    UpdateSettings settings;
    if (!is_valid_utf8(text)) {
        return settings;
    }
    auto doc = update_text::parse_strict_json(text);
    if (!doc.is_object()) {
        return settings;
    }
    // Only a JSON false turns updates off; a string "false" or a missing member keeps them on.
    if (auto it = doc.find("autoUpdate"); it != doc.end() && it->is_boolean() && !it->get<bool>()) {
        settings.enabled = false;
    }
    // The channel must be exactly "beta"; "Beta" or any other value leaves "stable".
    if (auto it = doc.find("updateChannel");
        it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == "beta") {
        settings.channel = "beta";
    }
    return settings;
}

UpdateSettings read_update_settings() {
    auto text = read_data_file(data_dir() / "settings.json");
    // A missing or unreadable file is parsed as empty text.
    return parse_update_settings(text ? *text : std::string());
}

// Only length and characters are checked, so ids in other layouts are kept.
bool is_acceptable_install_id(std::string_view id) {
    if (id.size() < 16) {
        return false;
    }
    for (char c : id) {
        if (!is_id_char(c)) {
            return false;
        }
    }
    return true;
}

std::string make_install_id(std::uint64_t ticks_since_1601, std::uint64_t stack_address,
                            std::uint32_t process_id) {
    unsigned __int128 time_value = 0;
    if (ticks_since_1601 >= TICKS_1601_TO_1970) {
        std::uint64_t since_1970 = ticks_since_1601 - TICKS_1601_TO_1970;
        // Ticks become nanoseconds: since_1970 = 12,345,678 gives 1 × 10^9 + 2,345,678 × 100 =
        // 1,234,567,800.
        time_value =
            static_cast<unsigned __int128>(since_1970 / TICKS_PER_SECOND) * 1'000'000'000U +
            (since_1970 % TICKS_PER_SECOND) * 100U;
    }
    // Each input stays below 2^96 (the time value below 2^71), so the first group of the result is
    // always "00000000".
    unsigned __int128 value = time_value ^ static_cast<unsigned __int128>(stack_address) ^
                              (static_cast<unsigned __int128>(process_id) << 64);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex(32, '0');
    // Writes from the last digit backwards, so the lowest nibble lands at index 31.
    for (int i = 31; i >= 0; --i) {
        hex[static_cast<std::size_t>(i)] = DIGITS[static_cast<unsigned>(value & 0xF)];
        value >>= 4;
    }
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string get_or_create_install_id() {
    if (auto text = read_data_file(data_dir() / "install-id"); text && is_valid_utf8(*text)) {
        auto id = trim_unicode_whitespace(*text);
        if (is_acceptable_install_id(id)) {
            return std::string(id);
        }
    }
    // The address of this local supplies the stack value.
    int on_stack = 0;
    auto id =
        make_install_id(ticks_since_1601_now(),
                        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&on_stack)),
                        current_process_id());
    create_data_dir();
    replace_file_atomically(data_dir() / "install-id", id);
    return id;
}

}  // namespace quorvane
