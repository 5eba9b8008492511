#include <gtest/gtest.h>

#include <random>

#include "update/base64.h"
#include "update/http_client.h"
#include "update/update_fixtures.h"
#include "update/updater.h"

namespace quorvane {
namespace {

using nlohmann::json;
using testing::MinisignKeys;
using testing::UpdateServer;

constexpr const char* INSTALL_ID = "0f0f0f0f-0000-1111-2222-333344445555";
constexpr const char* CHECK_PATH = "/api/v1/desktop/update/windows/x86_64/0.1.32";
constexpr const char* ENDPOINT_PATH =
    "/api/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}?channel=beta";

std::string installer_bytes(std::size_t n) {
    std::mt19937 random(7);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return "MZ" + out;
}

struct Received {
    std::vector<std::size_t> chunks;
    std::vector<std::optional<std::uint64_t>> totals;
    std::size_t sum() const {
        std::size_t s = 0;
        for (auto c : chunks) s += c;
        return s;
    }
};

class Exchange : public ::testing::Test {
  protected:
    UpdateServer server;
    MinisignKeys keys{server.folder(), "release"};
    std::filesystem::path installer_file = server.folder() / "installer.exe";
    std::string installer = installer_bytes(300'000);
    std::string signature;
    ExchangeOptions options;

    void SetUp() override {
        testing::write_text(installer_file, installer);
        signature = keys.sign(installer_file, "timestamp:1\tversion:0.1.33\tfile:installer.exe");
        options.ca_bundle = server.ca_cert();
        options.stall_limit = std::chrono::seconds(1);
    }

    Result<Updater> updater(std::string_view running = "0.1.32",
                            std::string endpoint_path = ENDPOINT_PATH) {
        UpdaterConfig config;
        config.pubkey = keys.pubkey_b64();
        UpdaterBuilder builder(*parse_semver(running), config, options);
        auto url = parse_url(server.base_url() + endpoint_path);
        if (!url) return make_error(url.error());
        if (auto set = builder.endpoints({*url}); !set) return make_error(set.error());
        if (auto set = builder.header("X-Quorvane-Install", INSTALL_ID); !set) {
            return make_error(set.error());
        }
        return builder.build();
    }

    json installer_route(json extra = json::object()) {
        json route{{"file", installer_file.string()}};
        route.update(extra);
        return route;
    }

    std::string download_url() const { return server.base_url() + "/download/installer.exe"; }

    void serve_release(const json& release, json installer = nullptr) {
        server.set_routes(
            {{CHECK_PATH,
              {{"body", release.dump()}, {"headers", {{"Content-Type", "application/json"}}}}},
             {"/download/installer.exe", installer.is_null() ? installer_route() : installer}});
    }

    json per_platform(const std::string& version) {
        return {
            {"version", version},
            {"notes", "Nytt i\nversionen"},
            {"pub_date", "2024-05-01T12:00:00Z"},
            {"platforms",
             {{"windows-x86_64-nsis", {{"url", download_url()}, {"signature", signature}}},
              {"windows-x86_64", {{"url", server.base_url() + "/wrong"}, {"signature", "x"}}}}}};
    }

    Result<std::optional<UpdateDescription>> check(std::string_view running = "0.1.32") {
        auto built = updater(running);
        if (!built) return make_error(built.error());
        return built->check();
    }
};

TEST_F(Exchange, NoContentMeansNoUpdateAndTheRequestIsAsSpecified) {
    server.set_routes({{CHECK_PATH, {{"status", 204}}}});
    auto result = check();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->has_value());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["url"], std::string(CHECK_PATH) + "?channel=beta");
    EXPECT_EQ(requests[0]["headers"]["x-quorvane-install"], INSTALL_ID);
    EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["user-agent"], "quorvane-ai-updater/0.1.32");
}

TEST_F(Exchange, PerPlatformReleaseIsCheckedDownloadedAndVerified) {
    serve_release(per_platform("v0.1.33"));
    auto built = updater();
    ASSERT_TRUE(built) << built.error();
    auto result = built->check();
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->has_value());
    const auto& update = **result;
    EXPECT_EQ(update.version, "0.1.33");
    EXPECT_EQ(update.notes, "Nytt i\nversionen");
    EXPECT_EQ(update.pub_date, "2024-05-01T12:00:00Z");
    EXPECT_EQ(update.url, download_url());
    EXPECT_EQ(update.signature, signature);
    EXPECT_EQ(to_string(update.current_version), "0.1.32");
    ASSERT_EQ(update.headers.size(), 1u);
    EXPECT_EQ(update.headers[0].name, "X-Quorvane-Install");
    EXPECT_EQ(update.config.pubkey, keys.pubkey_b64());

    Received received;
    auto bytes = built->download(update, [&](std::size_t n, std::optional<std::uint64_t> total) {
        received.chunks.push_back(n);
        received.totals.push_back(total);
    });
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), installer);
    EXPECT_EQ(received.sum(), installer.size());
    for (const auto& total : received.totals) EXPECT_EQ(total, installer.size());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["url"], "/download/installer.exe");
    EXPECT_EQ(requests[1]["headers"]["x-quorvane-install"], INSTALL_ID);
    EXPECT_EQ(requests[1]["headers"]["accept"], "application/octet-stream");
    EXPECT_EQ(requests[1]["headers"]["user-agent"], "quorvane-ai-updater/0.1.32");
}

TEST_F(Exchange, TopLevelReleaseWithNameInPlaceOfVersion) {
    serve_release({{"name", "0.1.33"}, {"url", download_url()}, {"signature", signature}});
    auto result = check();
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->version, "0.1.33");
    EXPECT_EQ((*result)->notes, std::nullopt);
    auto bytes = updater()->download(**result, {});
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size(), installer.size());
}

TEST_F(Exchange, AMemberGivenTwiceInTheReplyCountsOnceWithItsLastValue) {
    server.set_routes({{CHECK_PATH,
                        {{"body", R"({"version":"0.1.33","version":"0.1.31","url":")" +
                                      download_url() + R"(","signature":"s"})"}}}});
    auto result = check();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->has_value());
}

TEST_F(Exchange, VersionRule) {
    struct Case {
        const char* running;
        const char* release;
        bool update;
    };
    std::vector<Case> cases = {
        {"0.1.32", "0.1.31", false},         {"0.1.32", "0.1.32", false},
        {"0.1.32", "v0.1.33", true},         {"0.1.32", "0.1.32-beta.1", false},
        {"0.1.32", "0.1.33-beta.1", true},   {"0.1.32", "0.1.32+build.1", true},
        {"0.1.32+b.2", "0.1.32+b.10", true},
    };
    const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        cases.push_back({chain[i], chain[i + 1], true});
        cases.push_back({chain[i + 1], chain[i], false});
    }
    for (const auto& c : cases) {
        auto path = "/api/v1/desktop/update/windows/x86_64/" + std::string(c.running);
        server.set_routes(
            {{path,
              {{"body", json{{"version", c.release}, {"url", download_url()}, {"signature", "s"}}
                            .dump()}}}});
        auto result = check(c.running);
        ASSERT_TRUE(result) << c.running << " -> " << c.release << ": " << result.error();
        EXPECT_EQ(result->has_value(), c.update) << c.running << " -> " << c.release;
    }
}

TEST_F(Exchange, VersionIsDecidedBeforeThePlatformEntry) {
    json release = {
        {"version", "0.1.30"},
        {"platforms", {{"windows-x86_64-msi", {{"url", download_url()}, {"signature", "s"}}}}}};
    serve_release(release);
    auto result = check();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->has_value());
}

TEST_F(Exchange, OnlyAnMsiEntryIsNoInstallerForThisShell) {
    serve_release(
        {{"version", "0.1.33"},
         {"platforms", {{"windows-x86_64-msi", {{"url", download_url()}, {"signature", "s"}}}}}});
    auto result = check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were "
              "found in the response `platforms` object");
}

TEST_F(Exchange, ASecondPlatformKeyIsUsedWhenTheFirstIsMissing) {
    serve_release(
        {{"version", "0.1.33"},
         {"platforms", {{"windows-x86_64", {{"url", download_url()}, {"signature", signature}}}}}});
    auto result = check();
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->url, download_url());
}

TEST_F(Exchange, StatusOutsideTwoHundredsGivesNoRelease) {
    for (int status : {500, 404, 301}) {
        server.set_routes(
            {{CHECK_PATH, {{"status", status}, {"body", per_platform("0.1.33").dump()}}}});
        auto result = check();
        ASSERT_FALSE(result) << status;
        EXPECT_EQ(result.error(), "Could not fetch a valid release JSON from the remote") << status;
    }
}

TEST_F(Exchange, AnyTwoHundredIsParsedWhateverTheContentType) {
    server.set_routes({{CHECK_PATH,
                        {{"status", 203},
                         {"headers", {{"Content-Type", "text/html"}}},
                         {"body", per_platform("0.1.33").dump()}}}});
    auto result = check();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->has_value());

    server.set_routes({{CHECK_PATH, {{"body", "<html>not json</html>"}}}});
    auto not_json = check();
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error(), "error decoding response body");
}

TEST_F(Exchange, PlaceholdersAreReplacedAlsoWhenPercentEncoded) {
    server.set_routes({{"/api/windows/x86_64/0.1.32-beta.1", {{"status", 204}}}});
    auto built =
        updater("0.1.32-beta.1", "/api/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/{{current_version}}");
    ASSERT_TRUE(built) << built.error();
    auto result = built->check();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(server.requests().at(0)["url"], "/api/windows/x86_64/0.1.32-beta.1");
}

TEST_F(Exchange, AnUntrustedServerCertificateIsNoResponse) {
    server.set_routes({{CHECK_PATH, {{"status", 204}}}});
    options.ca_bundle.reset();  // the system's trust store does not know the test CA
    auto result = check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "error sending request for url (" + server.base_url() + CHECK_PATH +
                                  "?channel=beta)");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Exchange, NoServerIsNoResponse) {
    UpdaterBuilder builder(*parse_semver("0.1.32"), {}, options);
    ASSERT_TRUE(builder.endpoints({*parse_url("https://127.0.0.1:1/u/{{target}}")}));
    auto result = builder.build()->check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "error sending request for url (https://127.0.0.1:1/u/windows)");
}

TEST_F(Exchange, AStalledServerIsAbandoned) {
    server.set_routes({{CHECK_PATH, {{"stall", "before_headers"}}}});
    auto result = check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "error sending request for url (" + server.base_url() + CHECK_PATH +
                                  "?channel=beta)");

    serve_release(per_platform("0.1.33"), {{"body_base64", encode_base64(installer)},
                                           {"stall", "after_bytes"},
                                           {"stall_after", 1000}});
    auto update = check();
    ASSERT_TRUE(update && update->has_value());
    auto bytes = updater()->download(**update, {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "error reading the response body from url (" + download_url() +
                                 "): no data received for 1 s");
}

TEST_F(Exchange, DownloadWithoutContentLengthHasNoTotal) {
    serve_release(per_platform("0.1.33"),
                  installer_route({{"chunked", true}, {"chunk_size", 4096}}));
    auto update = check();
    ASSERT_TRUE(update && update->has_value());
    Received received;
    auto bytes =
        updater()->download(**update, [&](std::size_t n, std::optional<std::uint64_t> total) {
            received.chunks.push_back(n);
            received.totals.push_back(total);
        });
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), installer);
    EXPECT_GT(received.chunks.size(), 1u);
    EXPECT_EQ(received.sum(), installer.size());
    for (const auto& total : received.totals) EXPECT_EQ(total, std::nullopt);
}

TEST_F(Exchange, DownloadStatusFailures) {
    struct Case {
        int status;
        const char* message;
    };
    for (const auto& c :
         {Case{404, "`Download request failed with status: 404 Not Found`"},
          Case{500, "`Download request failed with status: 500 Internal Server Error`"},
          Case{599, "`Download request failed with status: 599 <unknown status code>`"}}) {
        serve_release(per_platform("0.1.33"), {{"status", c.status}, {"body", "nope"}});
        auto update = check();
        ASSERT_TRUE(update && update->has_value());
        auto bytes = updater()->download(**update, {});
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error(), c.message);
    }
}

TEST_F(Exchange, ADownloadThatFailsTheSignatureCheckIsRejected) {
    MinisignKeys other(server.folder(), "other");
    json release = per_platform("0.1.33");
    release["platforms"]["windows-x86_64-nsis"]["signature"] =
        other.sign(installer_file, "version:0.1.33");
    serve_release(release);
    auto update = check();
    ASSERT_TRUE(update && update->has_value());
    auto bytes = updater()->download(**update, {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(),
              "The signature was created with a different key than the one provided");

    serve_release(per_platform("0.1.34"));  // signed for 0.1.33
    update = check();
    ASSERT_TRUE(update && update->has_value());
    bytes = updater()->download(**update, {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(),
              "The update was signed for version 0.1.33 but the update endpoint announced version "
              "0.1.34. The endpoint response may have been tampered with to force installing a "
              "different release.");
}

TEST_F(Exchange, OversizedRepliesAreErrors) {
    options.max_release_bytes = 100;
    serve_release(per_platform("0.1.33"));
    auto result = check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the release JSON from the remote is larger than 100 bytes");

    options.max_release_bytes = 1 << 20;
    options.max_installer_bytes = 100'000;
    for (json route : {installer_route(), installer_route({{"chunked", true}})}) {
        serve_release(per_platform("0.1.33"), route);
        auto update = check();
        ASSERT_TRUE(update && update->has_value());
        auto bytes = updater()->download(**update, {});
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error(), "the installer is larger than 100000 bytes");
    }
}

TEST(UpdaterBuilder, ValidatesEndpointsAndHeaders) {
    auto current = *parse_semver("0.1.32");
    UpdaterBuilder empty(current, {});
    EXPECT_EQ(empty.build().error(), "Updater does not have any endpoints set.");

    UpdaterBuilder builder(current, {});
    EXPECT_EQ(builder.endpoints({*parse_url("http://example.com/{{target}}")}).error(),
              "The configured updater endpoint must use a secure protocol like `https`.");
    EXPECT_EQ(builder.header("X Quorvane", "1").error(), "invalid HTTP header name");
    EXPECT_EQ(builder.header("", "1").error(), "invalid HTTP header name");
    EXPECT_EQ(builder.header("X-Quorvane-Install", "a\r\nX-Evil: 1").error(),
              "failed to parse header value");
    EXPECT_EQ(builder.header("X-Quorvane-Install", std::string("a\0b", 3)).error(),
              "failed to parse header value");
    EXPECT_TRUE(builder.header("X-Quorvane-Install", "ab\tcd é"));
    EXPECT_TRUE(builder.endpoints({*parse_url("https://example.com/{{target}}?channel=stable")}));
    EXPECT_TRUE(builder.build());

    UpdaterConfig insecure;
    insecure.endpoints = {"http://updates.example/x"};
    EXPECT_EQ(UpdaterBuilder(current, insecure).build().error(),
              "The configured updater endpoint must use a secure protocol like `https`.");
    UpdaterConfig shipped;
    shipped.endpoints = {
        "https://updates.quorvane.ai/api/v1/desktop/update/{{target}}/{{arch}}/"
        "{{current_version}}?channel=stable"};
    auto built = UpdaterBuilder(current, shipped).build();
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(request_url(built->endpoints().at(0).text, "windows", "x86_64", current),
              "https://updates.quorvane.ai/api/v1/desktop/update/windows/x86_64/0.1.32"
              "?channel=stable");
}

TEST(UpdaterBuilder, UrlParserMessages) {
    for (const char* text : {"not a url", "", "https://", "https://exa mple.com/", "/relative"}) {
        auto url = parse_url(text);
        ASSERT_FALSE(url) << text;
        EXPECT_FALSE(url.error().empty());
    }
}

TEST(HttpClient, ContentLengthRule) {
    EXPECT_EQ(parse_content_length("1234"), 1234u);
    EXPECT_EQ(parse_content_length("+1234"), 1234u);
    EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_content_length("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_content_length("-1"), std::nullopt);
    EXPECT_EQ(parse_content_length("12 34"), std::nullopt);
    EXPECT_EQ(parse_content_length("0x10"), std::nullopt);
    EXPECT_EQ(parse_content_length("+"), std::nullopt);
    EXPECT_EQ(parse_content_length(""), std::nullopt);
    EXPECT_EQ(parse_content_length("12\xC3\xA9"), std::nullopt);
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(299), "<unknown status code>");
}

}  // namespace
}  // namespace quorvane
