#pragma once

// update-state.json: one record of what the update manager is doing, for the local service.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/file_text.h"  // replace_file_atomically, for every whole-file record

namespace quorvane {

// The values a check fixes once and repeats in every record of that check.
struct CheckStamp {
    std::string current;  // running version text
    std::string channel;  // "stable" or "beta"
    std::uint64_t checked_at = 0;
};

// The records of update-state.json; each has exactly its own members.
nlohmann::json disabled_record(std::string_view current);
nlohmann::json checking_record(const CheckStamp& stamp);
nlohmann::json up_to_date_record(const CheckStamp& stamp);
nlohmann::json check_failure_record(const CheckStamp& stamp, std::string_view error);
nlohmann::json download_start_record(const CheckStamp& stamp, std::string_view version);
nlohmann::json progress_record(const CheckStamp& stamp, std::string_view version,
                               std::uint64_t downloaded, std::optional<std::uint64_t> total);
nlohmann::json ready_record(const CheckStamp& stamp, std::string_view version,
                            std::string_view notes);
nlohmann::json download_failure_record(const CheckStamp& stamp, std::string_view version,
                                       std::string_view error);
nlohmann::json installing_record(std::string_view version);
nlohmann::json installation_error_record(std::string_view version, std::string_view error);

// Compact, keys in ascending byte order, UTF-8 as is, only the escapes JSON requires, no line
// end. Invalid UTF-8 in a string becomes U+FFFD rather than failing.
std::string compact_json(const nlohmann::json& value);

// Creates the data directory, then replaces update-state.json with the record. Never fails.
void write_update_state(const nlohmann::json& record);

}  // namespace quorvane
