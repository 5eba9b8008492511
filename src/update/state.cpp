/*
 * Builds the JSON records that describe each phase of an update and writes them to
 * update-state.json. Records made during a check or download carry the stamp's channel, check time
 * and current version; disabled, installing and installation-error records do not.
 * write_update_state stores one record, replacing the whole file.
 */
#include "update/state.h"

#include "app/data_dir.h"

namespace quorvane {
namespace {

using json = nlohmann::json;

// nlohmann's default object keeps its keys in a std::map<std::string, ...>, whose order is
// byte order: exactly the file's key order.
json stamped(const CheckStamp& stamp, std::string_view status) {
    return json{{"channel", stamp.channel},
                {"checked_at", stamp.checked_at},
                {"current", stamp.current},
                {"status", status}};
}

}  // namespace

// Carries no channel or check time, only the current version and the status.
json disabled_record(std::string_view current) {
    return json{{"current", current}, {"status", "disabled"}};
}

json checking_record(const CheckStamp& stamp) {
    return stamped(stamp, "checking");
}

json up_to_date_record(const CheckStamp& stamp) {
    return stamped(stamp, "up_to_date");
}

json check_failure_record(const CheckStamp& stamp, std::string_view error) {
    json record = stamped(stamp, "error");
    record["error"] = error;
    return record;
}

json download_start_record(const CheckStamp& stamp, std::string_view version) {
    json record = stamped(stamp, "downloading");
    // The start record has no `total` member, while progress_record always writes one, null when
    // the size is unknown.
    record["downloaded"] = std::uint64_t{0};
    record["version"] = version;
    return record;
}

json progress_record(const CheckStamp& stamp, std::string_view version, std::uint64_t downloaded,
                     std::optional<std::uint64_t> total) {
    json record = stamped(stamp, "downloading");
    record["downloaded"] = downloaded;
    record["total"] = total ? json(*total) : json(nullptr);
    record["version"] = version;
    return record;
}

json ready_record(const CheckStamp& stamp, std::string_view version, std::string_view notes) {
    json record = stamped(stamp, "ready");
    record["notes"] = notes;
    record["version"] = version;
    return record;
}

json download_failure_record(const CheckStamp& stamp, std::string_view version,
                             std::string_view error) {
    json record = stamped(stamp, "error");
    record["error"] = error;
    record["version"] = version;
    return record;
}

json installing_record(std::string_view version) {
    return json{{"status", "installing"}, {"version", version}};
}

json installation_error_record(std::string_view version, std::string_view error) {
    return json{{"error", error}, {"status", "error"}, {"version", version}};
}

std::string compact_json(const json& value) {
    // No indentation or spaces. Non-ASCII text is written as UTF-8, and invalid UTF-8 is replaced
    // rather than making dump throw.
    return value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

// The data directory is created first, so the replacement has somewhere to go. The file holds only
// the latest record.
void write_update_state(const json& record) {
    create_data_dir();
    replace_file_atomically(data_dir() / "update-state.json", compact_json(record));
}

}  // namespace quorvane
