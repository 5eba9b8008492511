/*
 * Runs one update pass and turns each outcome into a record for options.write_state: updates
 * disabled, check started, failure at any stage, up to date, download started, download progress,
 * and ready once the downloaded bytes sit in PendingUpdate. Every error ends the pass with a
 * record instead of leaving the function. A pass stops at once, without any record, while
 * PendingUpdate already holds an update.
 */
#include "update/check.h"

#include <mutex>
#include <optional>
#include <string>

#include "app/data_dir.h"
#include "update/facility.h"
#include "update/pending_update.h"
#include "update/settings.h"
#include "update/state.h"
#include "update/updater.h"
#include "update/url.h"

namespace quorvane {
namespace {

// The channel name from the settings is appended after channel=; the braced parts stay in the text
// that parse_url receives.
constexpr std::string_view UPDATE_PATH =
    "/api/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}?channel=";

bool has_pending(PendingUpdate& pending) {
    std::lock_guard guard(pending.lock);
    return pending.update.has_value();
}

// Builder, endpoint, install-id header and build, with the failures the pass records.
Result<Updater> configure(const platform::AppHandle& app, const UpdaterFacility& facility,
                          Url endpoint, const std::string& install_id) {
    UpdaterBuilder builder(facility.current_version, facility.config, facility.exchange);
    if (auto set = builder.endpoints({std::move(endpoint)}); !set) return make_error(set.error());
    if (auto set = builder.header("X-Quorvane-Install", install_id); !set) {
        return make_error(set.error());
    }
    auto updater = builder.build();
    if (!updater) return updater;
    // Building the updater also needs the location of the running executable.
    auto executable_dir = app->resource_dir();
    if (!executable_dir) return make_error(executable_dir.error());
    if (executable_dir->empty())
        return make_error("Failed to determine updater package extract path.");
    return updater;
}

}  // namespace

void check_for_update(const platform::AppHandle& app, const CheckOptions& options) {
    auto& facility = app->state<UpdaterFacility>();
    auto& pending = app->state<PendingUpdate>();

    const UpdateSettings settings = read_update_settings();
    const std::string current = to_string(facility.current_version);
    // Disabled updates are recorded before the pending test, so the record shows disabled even
    // while an update is waiting.
    if (!settings.enabled) {
        options.write_state(disabled_record(current));
        return;
    }
    if (has_pending(pending)) return;

    // The same stamp, made of the current version, the channel and the start time in seconds, goes
    // into every later record of this pass.
    const CheckStamp stamp{current, settings.channel, unix_now_secs()};
    options.write_state(checking_record(stamp));

    // With no endpoint, or none with a scheme, the base is empty and only the path is left here.
    const std::string endpoint_text =
        update_server_base(facility.config) + std::string(UPDATE_PATH) + settings.channel;
    const std::string install_id = get_or_create_install_id();

    auto endpoint = parse_url(endpoint_text);
    if (!endpoint) {
        options.write_state(check_failure_record(stamp, endpoint.error()));
        return;
    }
    auto updater = configure(app, facility, std::move(endpoint.value()), install_id);
    if (!updater) {
        options.write_state(check_failure_record(stamp, updater.error()));
        return;
    }

    auto found = updater->check();
    if (!found) {
        options.write_state(check_failure_record(stamp, found.error()));
        return;
    }
    if (!found->has_value()) {
        options.write_state(up_to_date_record(stamp));
        return;
    }
    UpdateDescription update = std::move(**found);
    const std::string version = update.version;

    options.write_state(download_start_record(stamp, version));
    std::uint64_t downloaded = 0;
    auto last_record = options.monotonic_now();
    // Progress is recorded at most once per second of the monotonic clock, counted from the
    // download start. Example: chunks at 0.4 s, 0.9 s and 1.3 s give one record at 1.3 s with all
    // three lengths summed; bytes that arrive after the last record are never reported as
    // progress.
    auto bytes =
        updater->download(update, [&](std::size_t length, std::optional<std::uint64_t> total) {
            downloaded += length;
            const auto now = options.monotonic_now();
            if (now - last_record >= std::chrono::seconds(1)) {
                last_record = now;
                options.write_state(progress_record(stamp, version, downloaded, total));
            }
        });
    if (!bytes) {
        options.write_state(download_failure_record(stamp, version, bytes.error()));
        return;
    }

    // notes is copied out before update is moved into PendingUpdate.
    const std::string notes = update.notes.value_or("");
    {
        std::lock_guard guard(pending.lock);
        pending.update.emplace(std::move(update), std::move(bytes.value()));
    }
    options.write_state(ready_record(stamp, version, notes));
}

}  // namespace quorvane
