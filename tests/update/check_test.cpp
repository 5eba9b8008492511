/*
 * Drives check_for_update against a local UpdateServer and checks the state records each pass
 * writes. CheckPass signs a 200000-byte installer with MinisignKeys, registers in a RecordingApp
 * an UpdaterFacility whose endpoint, public key and CA point at that server, plus an empty
 * PendingUpdate, and routes write_state both into records and into update-state.json. Each test
 * sets routes with serve or serve_release, runs passes, and compares records, whose keys come out
 * alphabetically, against prefixes from stamped built with the first record's checked_at.
 */
#include "update/check.h"

#include <gtest/gtest.h>

#include "platform/testing/recording_app.h"
#include "update/facility.h"
#include "update/pending_update.h"
#include "update/state.h"
#include "update/update_fixtures.h"

namespace quorvane {
namespace {

using nlohmann::json;
using testing::MinisignKeys;
using testing::UpdateServer;

// The endpoint template below with windows, x86_64 and the current version 0.1.32 filled in; the
// check route is registered under this path and query.
constexpr const char* CHECK_TARGET = "/api/v1/desktop/update/windows/x86_64/0.1.32?channel=stable";
constexpr const char* ENDPOINT_PATH =
    "/api/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}?channel=stable";

class CheckPass : public ::testing::Test {
  protected:
    testing::ScopedDataDir dir;
    UpdateServer server;
    // Keys are created in the server's folder; members initialise in declaration order, so server
    // must come before keys.
    MinisignKeys keys{server.folder(), "release"};
    std::filesystem::path installer_file = server.folder() / "installer.exe";
    std::string installer = testing::installer_bytes(200'000);
    std::string signature;
    std::shared_ptr<platform::testing::RecordingApp> app =
        std::make_shared<platform::testing::RecordingApp>();
    // Points into the facility that app's managed state keeps alive, for tests that change its
    // config.
    UpdaterFacility* facility = nullptr;
    std::vector<std::string> records;
    CheckOptions options;

    void SetUp() override {
        testing::write_text(installer_file, installer);
        // Signed only after the installer is written, since the signature is made over that file.
        signature = keys.sign(installer_file, "timestamp:1\tversion:0.1.33\tfile:installer.exe");
        app->resource_directory = server.folder();
        auto updater = std::make_shared<UpdaterFacility>();
        updater->current_version = *parse_semver("0.1.32");
        updater->config.endpoints = {server.base_url() + ENDPOINT_PATH};
        updater->config.pubkey = keys.pubkey_b64();
        updater->exchange.ca_bundle = server.ca_cert();
        updater->exchange.stall_limit = std::chrono::seconds(5);
        facility = updater.get();
        app->managed_state().manage(updater);
        app->managed_state().manage(std::make_shared<PendingUpdate>());
        // Records are kept compact for exact string comparison and still written to the state
        // file, so state_file() can be checked against records.back().
        options.write_state = [this](const json& record) {
            records.push_back(compact_json(record));
            write_update_state(record);
        };
    }

    std::string download_url() const { return server.base_url() + "/download/installer.exe"; }

    json release(const std::string& version = "0.1.33") const {
        return {{"version", version},
                {"notes", "Rättningar\noch \"nytt\""},
                {"url", download_url()},
                {"signature", signature}};
    }

    void serve(const json& check_route, const json& download_route = nullptr) {
        json routes{{CHECK_TARGET, check_route}};
        // Without a download route the installer file itself is served.
        routes["/download/installer.exe"] =
            download_route.is_null() ? json{{"file", installer_file.string()}} : download_route;
        server.set_routes(routes);
    }

    void serve_release(const json& download_route = nullptr) {
        serve({{"body", release().dump()}}, download_route);
    }

    // The common prefix of a record of this pass, up to its `current`.
    std::string stamped(std::uint64_t checked_at) const {
        // For example checked_at 1700 gives
        // {"channel":"stable","checked_at":1700,"current":"0.1.32", to which each expectation
        // appends the rest.
        return R"({"channel":"stable","checked_at":)" + std::to_string(checked_at) +
               R"(,"current":"0.1.32",)";
    }

    std::uint64_t checked_at() const {
        // Taken from the first record, so expectations do not depend on the real time of the pass.
        return json::parse(records.at(0)).at("checked_at").get<std::uint64_t>();
    }

    std::string state_file() const {
        return testing::read_text(dir.data_dir() / "update-state.json");
    }

    // The monotonic clock moves `step` at every reading; the readings are counted.
    void clock_steps(std::chrono::milliseconds step) {
        // The step is added before returning, so a 400 ms step gives readings of 400, 800, 1200 ms
        // and so on.
        options.monotonic_now = [this, step] {
            ++clock_readings;
            clock_now += step;
            return clock_now;
        };
    }

    // The records of the pass that report progress: those with `total`.
    std::vector<json> progress_records() const {
        std::vector<json> progress;
        for (const auto& record : records) {
            json value = json::parse(record);
            // Progress records are told apart by the total key, which is present even when its
            // value is null.
            if (value.contains("total")) progress.push_back(std::move(value));
        }
        return progress;
    }

    std::chrono::steady_clock::time_point clock_now{};
    int clock_readings = 0;

    bool has_pending() {
        auto& pending = app->state<PendingUpdate>();
        std::lock_guard guard(pending.lock);
        return pending.update.has_value();
    }
};

TEST_F(CheckPass, DisabledWritesOnlyItsRecordAndSendsNothing) {
    std::filesystem::create_directories(dir.data_dir());
    testing::write_text(dir.data_dir() / "settings.json",
                        R"({"autoUpdate":false,"updateChannel":"beta"})");
    // The route is never asked: a disabled pass sends nothing and writes a record without channel
    // or checked_at, whatever updateChannel says.
    serve({{"status", 204}});

    check_for_update(app, options);

    EXPECT_EQ(records, std::vector<std::string>{R"({"current":"0.1.32","status":"disabled"})"});
    EXPECT_EQ(state_file(), R"({"current":"0.1.32","status":"disabled"})");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.data_dir() / "install-id"));
}

TEST_F(CheckPass, NoUpdateGivesCheckingThenUpToDateWithTheInstallIdSent) {
    serve({{"status", 204}});

    check_for_update(app, options);

    const auto at = checked_at();
    EXPECT_EQ(records, (std::vector<std::string>{stamped(at) + R"("status":"checking"})",
                                                 stamped(at) + R"("status":"up_to_date"})"}));
    EXPECT_EQ(state_file(), records.back());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["url"], CHECK_TARGET);
    // The header carries the contents of the install-id file the pass created.
    EXPECT_EQ(requests[0]["headers"]["x-quorvane-install"],
              testing::read_text(dir.data_dir() / "install-id"));
}

TEST_F(CheckPass, FailedCheckIsACheckFailureWithoutVersion) {
    serve({{"status", 500}, {"body", "oops"}});

    check_for_update(app, options);

    const auto at = checked_at();
    EXPECT_EQ(
        records,
        (std::vector<std::string>{
            stamped(at) + R"("status":"checking"})",
            stamped(at) +
                R"("error":"Could not fetch a valid release JSON from the remote","status":"error"})"}));
    EXPECT_FALSE(has_pending());
}

TEST_F(CheckPass, FailedDownloadIsADownloadFailureWithVersion) {
    // Only the download route fails; the check succeeds, so the failure record carries the
    // version.
    serve_release({{"status", 404}, {"body", "gone"}});

    check_for_update(app, options);

    const auto at = checked_at();
    EXPECT_EQ(
        records,
        (std::vector<std::string>{
            stamped(at) + R"("status":"checking"})",
            stamped(at) + R"("downloaded":0,"status":"downloading","version":"0.1.33"})",
            stamped(at) +
                R"("error":"`Download request failed with status: 404 Not Found`","status":"error","version":"0.1.33"})"}));
    EXPECT_FALSE(has_pending());
}

TEST_F(CheckPass, AVerifiedDownloadIsPendingAndReady) {
    serve_release();
    // A service that applies the update as soon as it reads "ready" must find it pending.
    std::optional<bool> pending_when_ready;
    // Looks at the pending state at the moment the ready record is written, so the update must be
    // stored before that record.
    options.write_state = [&](const json& record) {
        if (record.at("status") == "ready") pending_when_ready = has_pending();
        records.push_back(compact_json(record));
        write_update_state(record);
    };

    check_for_update(app, options);

    EXPECT_EQ(pending_when_ready, true);

    const auto at = checked_at();
    // Under a second: no progress record.
    EXPECT_EQ(
        records,
        (std::vector<std::string>{
            stamped(at) + R"("status":"checking"})",
            stamped(at) + R"("downloaded":0,"status":"downloading","version":"0.1.33"})",
            stamped(at) +
                R"("notes":"Rättningar\noch \"nytt\"","status":"ready","version":"0.1.33"})"}));
    EXPECT_EQ(state_file(), records.back());
    auto& pending = app->state<PendingUpdate>();
    ASSERT_TRUE(pending.update.has_value());
    EXPECT_EQ(pending.update->first.version, "0.1.33");
    // The pending update pairs the release data with the downloaded bytes, which must equal the
    // served installer.
    EXPECT_EQ(std::string(pending.update->second.begin(), pending.update->second.end()), installer);
    ASSERT_EQ(pending.update->first.headers.size(), 1u);
    EXPECT_EQ(pending.update->first.headers[0].name, "X-Quorvane-Install");

    // While it is pending, a pass writes and sends nothing.
    records.clear();
    const auto before = server.requests().size();
    check_for_update(app, options);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(server.requests().size(), before);
    // The state file still holds the first pass's ready record.
    EXPECT_EQ(
        state_file(),
        stamped(at) + R"("notes":"Rättningar\noch \"nytt\"","status":"ready","version":"0.1.33"})");
}

TEST_F(CheckPass, ReleaseWithoutNotesIsReadyWithEmptyNotes) {
    json doc = release();
    doc.erase("notes");
    serve({{"body", doc.dump()}});

    check_for_update(app, options);

    EXPECT_EQ(records.back(),
              stamped(checked_at()) + R"("notes":"","status":"ready","version":"0.1.33"})");
}

TEST_F(CheckPass, BadSignatureLeavesNothingPendingAndTheNextPassDownloadsAgain) {
    const auto other = server.folder() / "other.exe";
    testing::write_text(other, "MZ something else");
    json doc = release();
    // A signature over a different file, so verifying the served installer fails.
    doc["signature"] = keys.sign(other, "timestamp:1");
    serve({{"body", doc.dump()}});

    check_for_update(app, options);
    EXPECT_EQ(
        records.back(),
        stamped(checked_at()) +
            R"("error":"The signature verification failed","status":"error","version":"0.1.33"})");
    EXPECT_FALSE(has_pending());

    // Nothing was left pending, so this pass fetches the installer again: two downloads in all.
    check_for_update(app, options);
    int downloads = 0;
    for (const auto& request : server.requests())
        downloads += request["url"] == "/download/installer.exe";
    EXPECT_EQ(downloads, 2);
}

TEST_F(CheckPass, SettingsThatTurnUpdatesOffBetweenTwoPassesDisableTheSecond) {
    serve({{"status", 204}});
    check_for_update(app, options);
    testing::write_text(dir.data_dir() / "settings.json", R"({"autoUpdate":false})");

    check_for_update(app, options);

    // checking and up_to_date from the first pass, then only disabled from the second, with no
    // second request.
    EXPECT_EQ(records.size(), 3u);
    EXPECT_EQ(records.back(), R"({"current":"0.1.32","status":"disabled"})");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CheckPass, TheBetaChannelReachesTheEndpointAndTheRecords) {
    std::filesystem::create_directories(dir.data_dir());
    testing::write_text(dir.data_dir() / "settings.json", R"({"updateChannel":"beta"})");
    // Only the beta query has a route, so the up_to_date record below shows that the channel from
    // settings reached the request.
    server.set_routes(
        {{"/api/v1/desktop/update/windows/x86_64/0.1.32?channel=beta", {{"status", 204}}}});

    check_for_update(app, options);

    EXPECT_EQ(json::parse(records.back()).at("status"), "up_to_date");
    EXPECT_EQ(json::parse(records.back()).at("channel"), "beta");
}

// Progress is spaced on the injected clock: each reading is 400 ms after the last, so a record
// falls on every third chunk, at the first chunk after the second has passed.
TEST_F(CheckPass, ProgressRecordsAtMostOncePerSecondWithoutAnnouncedLength) {
    serve_release({{"file", installer_file.string()}, {"chunked", true}, {"chunk_size", 4096}});
    clock_steps(std::chrono::milliseconds(400));

    check_for_update(app, options);

    const std::vector<json> progress = progress_records();
    // One reading comes before the first chunk, then one per chunk.
    const int chunks = clock_readings - 1;
    ASSERT_GT(chunks, 3);
    // A record falls 1200 ms after the previous one, on every third chunk, so 10 chunks would give
    // 3 records.
    EXPECT_EQ(static_cast<int>(progress.size()), chunks / 3);
    std::uint64_t last = 0;
    for (const auto& value : progress) {
        // Chunked transfer without Content-Length leaves total null.
        EXPECT_TRUE(value.at("total").is_null());
        EXPECT_GT(value.at("downloaded").get<std::uint64_t>(), last);
        last = value.at("downloaded").get<std::uint64_t>();
        // channel, checked_at, current, downloaded, status, total and version make the seven keys.
        EXPECT_EQ(value.size(), 7u);
    }
    EXPECT_LE(last, installer.size());
    EXPECT_EQ(json::parse(records.back()).at("status"), "ready");
}

// On a clock that moves exactly one second between readings, every chunk comes exactly a
// second after the last record: each is reported, with every byte received up to it.
TEST_F(CheckPass, AProgressRecordComesWhenExactlyOneSecondHasPassed) {
    serve_release({{"file", installer_file.string()}, {"chunk_size", 4096}});
    clock_steps(std::chrono::seconds(1));

    check_for_update(app, options);

    std::vector<std::uint64_t> downloaded;
    for (const auto& value : progress_records()) {
        // Not chunked, so the announced length is the installer size.
        EXPECT_EQ(value.at("total"), installer.size());
        downloaded.push_back(value.at("downloaded").get<std::uint64_t>());
    }
    const int chunks = clock_readings - 1;  // one reading before the first chunk, one per chunk
    ASSERT_GT(chunks, 1);
    // One record per chunk shows that exactly one second counts as enough.
    ASSERT_EQ(static_cast<int>(downloaded.size()), chunks);
    for (std::size_t i = 1; i < downloaded.size(); ++i) EXPECT_GT(downloaded[i], downloaded[i - 1]);
    // The last chunk's record counts the whole body, that chunk included.
    EXPECT_EQ(downloaded.back(), installer.size());
    EXPECT_EQ(json::parse(records.back()).at("status"), "ready");
}

// A download that takes about 3.5 s on the real clock: progress about 1, 2 and 3 s in, each
// with the announced length.
TEST_F(CheckPass, ASlowDownloadReportsProgressEverySecond) {
    // With the MZ prefix the file is 35000 bytes, sent as 35 chunks of 1000 bytes 100 ms apart.
    const std::string slow(35 * 1000 - 2, 'x');
    testing::write_text(installer_file, "MZ" + slow);
    // The file changed, so it is signed again for the release to verify.
    signature = keys.sign(installer_file, "timestamp:1");
    const std::string body = testing::read_text(installer_file);
    // Content-Length is announced although the body is chunked, so each progress record has a
    // total.
    serve_release({{"body", body},
                   {"chunked", true},
                   {"chunk_size", 1000},
                   {"chunk_delay_ms", 100},
                   {"headers", {{"Content-Length", std::to_string(body.size())}}}});

    check_for_update(app, options);

    const std::vector<json> progress = progress_records();
    ASSERT_EQ(progress.size(), 3u) << ::testing::PrintToString(records);
    for (const auto& value : progress) EXPECT_EQ(value.at("total"), body.size());
    EXPECT_EQ(json::parse(records.back()).at("status"), "ready");
}

// One misconfiguration: arrange breaks the facility or app, and error is the message the failure
// record must carry.
struct BuilderCase {
    const char* name;
    std::function<void(UpdaterFacility&, platform::testing::RecordingApp&)> arrange;
    std::string error;
};

TEST_F(CheckPass, ConfigurationFailuresAreCheckFailures) {
    // An empty resource path and no resource directory at all are different failures with
    // different messages.
    const std::vector<BuilderCase> cases{
        {"plain http",
         [](UpdaterFacility& f, auto&) {
             f.config.endpoints = {"http://updates.example" + std::string(ENDPOINT_PATH)};
         },
         "The configured updater endpoint must use a secure protocol like `https`."},
        {"no executable location",
         [](UpdaterFacility&, auto& a) { a.resource_directory = std::filesystem::path(); },
         "Failed to determine updater package extract path."},
        {"executable not found", [](UpdaterFacility&, auto& a) { a.resource_directory.reset(); },
         "unknown resource directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        // Config and resource directory are restored after each case, so the next case starts from
        // the working setup.
        const auto saved = facility->config;
        const auto saved_dir = app->resource_directory;
        c.arrange(*facility, *app);
        check_for_update(app, options);
        // checking, then the error without a version, since each failure comes before any release
        // is read.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1], stamped(checked_at()) + "\"error\":" + json(c.error).dump() +
                                  ",\"status\":\"error\"}");
        facility->config = saved;
        app->resource_directory = saved_dir;
    }
    // No configuration failure reaches the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CheckPass, AnEndpointThatIsNoURLRecordsTheParserMessage) {
    // With no endpoint left there is no URL to parse.
    facility->config.endpoints.clear();

    check_for_update(app, options);

    ASSERT_EQ(records.size(), 2u);
    const json failure = json::parse(records[1]);
    EXPECT_EQ(failure.at("status"), "error");
    EXPECT_FALSE(failure.at("error").get<std::string>().empty());
    EXPECT_FALSE(failure.contains("version"));
    // The install id was asked for before the URL was parsed.
    EXPECT_TRUE(std::filesystem::exists(dir.data_dir() / "install-id"));
}

TEST(UpdateServerBase, SchemeAndHostOfTheConfiguredEndpoint) {
    UpdaterConfig config;
    config.endpoints = {
        "https://updates.quorvane.ai/api/v1/desktop/update/{{target}}/{{arch}}/"
        "{{current_version}}?channel=stable"};
    // Path, placeholders and query are dropped; scheme and host remain.
    EXPECT_EQ(update_server_base(config), "https://updates.quorvane.ai");
    config.endpoints = {"https://host.example:8443?x"};
    // The port stays and the query goes, even without a path.
    EXPECT_EQ(update_server_base(config), "https://host.example:8443");
}

}  // namespace
}  // namespace quorvane
