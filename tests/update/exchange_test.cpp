/*
 * Tests the update check and the installer download over HTTPS against a local test server whose
 * routes are described as JSON: status, headers, body, chunking, stalls and early closes. Each
 * fixture test sets routes, builds an Updater through the fixture, calls check() and then
 * download(), and compares the result, the progress callbacks and the requests the server
 * recorded. SetUp signs a generated installer, so every download verifies against that one
 * signature. `options` is handed to every builder, so a test changes it before calling check() or
 * updater(). The remaining tests call request_url, builder validation, parse_url,
 * parse_content_length and http_get directly, one of them in a forked child with its own mount
 * namespace.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "update/base64.h"
#include "update/http_client.h"
#include "update/update_fixtures.h"
#include "update/updater.h"

namespace quorvane {
namespace {

using nlohmann::json;
using testing::MinisignKeys;
using testing::UpdateServer;

// Sent as a header by every updater() build; the tests expect to find it on both the check request
// and the download request.
constexpr const char* INSTALL_ID = "0f0f0f0f-0000-1111-2222-333344445555";
// The path ENDPOINT_PATH yields for target windows, arch x86_64 and running version 0.1.32. The
// server keys routes on it without the query, while the recorded request URL still carries
// `?channel=beta`.
constexpr const char* CHECK_PATH = "/api/v1/desktop/update/windows/x86_64/0.1.32";
// request_url fills the three placeholders; the query is kept as written.
constexpr const char* ENDPOINT_PATH =
    "/api/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}?channel=beta";

// Keeps the arguments of each progress callback in call order, so tests can check the byte count
// against the installer size and the announced total on every call.
struct Received {
    std::vector<std::size_t> chunks;
    std::vector<std::optional<std::uint64_t>> totals;
    std::size_t sum() const {
        std::size_t s = 0;
        for (auto c : chunks) s += c;
        return s;
    }
};

// Fixture with one server, one key pair and one signed installer; each test starts from a fresh
// instance.
class Exchange : public ::testing::Test {
  protected:
    UpdateServer server;
    MinisignKeys keys{server.folder(), "release"};
    std::filesystem::path installer_file = server.folder() / "installer.exe";
    // 300,000 bytes, well above the 100,000-byte close point, the 1000-byte stall point and the
    // 100,000-byte cap used below, so each of those cuts the transfer partway.
    std::string installer = testing::installer_bytes(300'000);
    std::string signature;
    ExchangeOptions options;

    void SetUp() override {
        testing::write_text(installer_file, installer);
        // The trusted comment names version 0.1.33, and download checks it against the announced
        // version, so a release announcing any other version fails verification even though the
        // bytes match.
        signature = keys.sign(installer_file, "timestamp:1\tversion:0.1.33\tfile:installer.exe");
        options.ca_bundle = server.ca_cert();
        // A 1 s stall limit keeps the stalled cases short, and it is the figure that appears in
        // the expected "no data received for 1 s" message.
        options.stall_limit = std::chrono::seconds(1);
    }

    // Builds a fresh Updater for a running version and endpoint path, returning the first error
    // met while parsing the URL, setting endpoints, adding the header or building. `running` must
    // parse as a version, because its result is dereferenced without a check.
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

    // Serves the signed installer file; keys in `extra`, such as chunked or chunk_size, are merged
    // over the route.
    json installer_route(json extra = json::object()) {
        json route{{"file", installer_file.string()}};
        route.update(extra);
        return route;
    }

    std::string download_url() const { return server.base_url() + "/download/installer.exe"; }

    // Routes the check path to the release JSON and the download path to `installer`, or to the
    // plain file route when it is null. `more_routes` is merged last, so it can add paths or
    // replace either of these two.
    void serve_release(const json& release, json installer = nullptr,
                       const json& more_routes = json::object()) {
        json routes{
            {CHECK_PATH,
             {{"body", release.dump()}, {"headers", {{"Content-Type", "application/json"}}}}},
            {"/download/installer.exe", installer.is_null() ? installer_route() : installer}};
        routes.update(more_routes);
        server.set_routes(routes);
    }

    // The nsis entry is correctly signed; the plain windows-x86_64 entry points at an unrouted
    // path with a bogus signature. A download that succeeds therefore shows the nsis key was
    // preferred whenever both are present.
    json per_platform(const std::string& version) {
        return {
            {"version", version},
            {"notes", "Nytt i\nversionen"},
            {"pub_date", "2024-05-01T12:00:00Z"},
            {"platforms",
             {{"windows-x86_64-nsis", {{"url", download_url()}, {"signature", signature}}},
              {"windows-x86_64", {{"url", server.base_url() + "/wrong"}, {"signature", "x"}}}}}};
    }

    // Builds with the default endpoint and runs one check, passing through a build error as the
    // check's error.
    Result<std::optional<UpdateDescription>> check(std::string_view running = "0.1.32") {
        auto built = updater(running);
        if (!built) return make_error(built.error());
        return built->check();
    }
};

// A 204 reply means no update. The server records header names in lower case, and the user agent
// carries the running version.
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

// The release says "v0.1.33", and the description reports "0.1.33", so a leading v is dropped. The
// description also carries the running version, the headers and the config that download uses.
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
    // Called once per received chunk with its size and the announced total.
    auto bytes = built->download(update, [&](std::size_t n, std::optional<std::uint64_t> total) {
        received.chunks.push_back(n);
        received.totals.push_back(total);
    });
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), installer);
    EXPECT_EQ(received.sum(), installer.size());
    // With Content-Length present, every call reports the full 300,000 as the total.
    for (const auto& total : received.totals) EXPECT_EQ(total, installer.size());

    auto requests = server.requests();
    // Exactly two requests: the check and then the download, which asks for
    // application/octet-stream instead of JSON.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["url"], "/download/installer.exe");
    EXPECT_EQ(requests[1]["headers"]["x-quorvane-install"], INSTALL_ID);
    EXPECT_EQ(requests[1]["headers"]["accept"], "application/octet-stream");
    EXPECT_EQ(requests[1]["headers"]["user-agent"], "quorvane-ai-updater/0.1.32");
}

// Top-level form without a platforms object: "name" stands in for the version, and a missing notes
// member gives nullopt.
TEST_F(Exchange, TopLevelReleaseWithNameInPlaceOfVersion) {
    serve_release({{"name", "0.1.33"}, {"url", download_url()}, {"signature", signature}});
    auto result = check();
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->version, "0.1.33");
    EXPECT_EQ((*result)->notes, std::nullopt);
    // An empty progress callback is accepted.
    auto bytes = updater()->download(**result, {});
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size(), installer.size());
}

// The later 0.1.31 replaces 0.1.33 and is older than the running 0.1.32, so there is no update.
// Had the first value counted, this would report one.
TEST_F(Exchange, AMemberGivenTwiceInTheReplyCountsOnceWithItsLastValue) {
    server.set_routes({{CHECK_PATH,
                        {{"body", R"({"version":"0.1.33","version":"0.1.31","url":")" +
                                      download_url() + R"(","signature":"s"})"}}}});
    auto result = check();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->has_value());
}

// The decision follows version precedence. A build-metadata suffix on the same version counts as
// newer here, and so does a larger number in metadata (b.10 over b.2).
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
    // Ordered by rising precedence. Each adjacent pair is checked both ways, so the 7 pairs add 14
    // cases to the 7 above.
    const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        cases.push_back({chain[i], chain[i + 1], true});
        cases.push_back({chain[i + 1], chain[i], false});
    }
    for (const auto& c : cases) {
        // The check URL embeds the running version, so each case needs its own route.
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

// An older version gives "no update" even though the only entry (msi) would be an error, as the
// next test shows; the version is compared first.
TEST_F(Exchange, VersionIsDecidedBeforeThePlatformEntry) {
    json release = {
        {"version", "0.1.30"},
        {"platforms", {{"windows-x86_64-msi", {{"url", download_url()}, {"signature", "s"}}}}}};
    serve_release(release);
    auto result = check();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->has_value());
}

// The error lists the fallback keys in the order they are tried.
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

// With no nsis entry, the plain windows-x86_64 key is used.
TEST_F(Exchange, ASecondPlatformKeyIsUsedWhenTheFirstIsMissing) {
    serve_release(
        {{"version", "0.1.33"},
         {"platforms", {{"windows-x86_64", {{"url", download_url()}, {"signature", signature}}}}}});
    auto result = check();
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->url, download_url());
}

// A 301 is not followed here (no Location is given), and like 404 and 500 it yields the generic
// fetch error even with a valid body.
TEST_F(Exchange, StatusOutsideTwoHundredsGivesNoRelease) {
    for (int status : {500, 404, 301}) {
        server.set_routes(
            {{CHECK_PATH, {{"status", status}, {"body", per_platform("0.1.33").dump()}}}});
        auto result = check();
        ASSERT_FALSE(result) << status;
        EXPECT_EQ(result.error(), "Could not fetch a valid release JSON from the remote") << status;
    }
}

// Any 2xx status is parsed as JSON regardless of Content-Type; a 200 with a non-JSON body gives a
// decode error instead.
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

// Percent-encoded braces in either hex case are replaced like literal ones, and a pre-release
// version goes into the path unchanged.
TEST_F(Exchange, PlaceholdersAreReplacedAlsoWhenPercentEncoded) {
    server.set_routes({{"/api/windows/x86_64/0.1.32-beta.1", {{"status", 204}}}});
    auto built =
        updater("0.1.32-beta.1", "/api/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/{{current_version}}");
    ASSERT_TRUE(built) << built.error();
    auto result = built->check();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(server.requests().at(0)["url"], "/api/windows/x86_64/0.1.32-beta.1");
}

// Each case must fail in transport, with one message naming the full request URL, whatever the
// cause. wrong_host's certificate is issued for another name, so even with its own CA trusted it
// fails for 127.0.0.1.
TEST_F(Exchange, ChecksWithoutAResponse) {
    UpdateServer wrong_host("DNS:updates.example");  // trusted below, but not for 127.0.0.1
    wrong_host.set_routes({{CHECK_PATH, {{"status", 204}}}});
    struct Case {
        const char* what;
        std::string base;
        // A null value leaves the routes of the previous case in place.
        json routes;  // of `server`
        std::optional<std::filesystem::path> ca_bundle;
    };
    const Case cases[] = {
        {"untrusted certificate",
         server.base_url(),
         {{CHECK_PATH, {{"status", 204}}}},
         std::nullopt},
        {"trusted certificate for another host", wrong_host.base_url(), nullptr,
         wrong_host.ca_cert()},
        {"redirect to http",
         server.base_url(),
         {{CHECK_PATH,
           {{"status", 302}, {"headers", {{"Location", server.plain_base_url() + "/plain"}}}}},
          {"/plain", {{"status", 204}}}},
         server.ca_cert()},
        {"redirect to an unreachable host",
         server.base_url(),
         {{CHECK_PATH, {{"status", 307}, {"headers", {{"Location", "https://127.0.0.1:1/gone"}}}}}},
         server.ca_cert()},
        {"no server", "https://127.0.0.1:1", nullptr, server.ca_cert()},
        {"stalled server",
         server.base_url(),
         {{CHECK_PATH, {{"stall", "before_headers"}}}},
         server.ca_cert()},
    };
    // Whom the shell trusts is never taken from the environment.
    testing::TempFolder hashed;
    // `openssl rehash` creates the hash-named links that directory lookup through SSL_CERT_DIR
    // needs; without them, the directory would trust nothing even if it were read.
    std::filesystem::copy_file(server.ca_cert(), hashed.path() / "ca.pem");
    ASSERT_EQ(testing::run_program({"openssl", "rehash", hashed.path().string()}), 0);
    // All three variables point at the server's CA. The untrusted-certificate case would succeed
    // if the client read any of them.
    testing::ScopedEnv cert_file("SSL_CERT_FILE", server.ca_cert().string());
    testing::ScopedEnv cert_dir("SSL_CERT_DIR", hashed.path().string());
    testing::ScopedEnv curl_bundle("CURL_CA_BUNDLE", server.ca_cert().string());
    for (const auto& c : cases) {
        if (!c.routes.is_null()) server.set_routes(c.routes);
        options.ca_bundle = c.ca_bundle;
        // An empty config has no public key; only check() is used, which these cases need.
        UpdaterBuilder builder(*parse_semver("0.1.32"), {}, options);
        ASSERT_TRUE(builder.endpoints({*parse_url(c.base + ENDPOINT_PATH)})) << c.what;
        // build() is dereferenced directly; the endpoint was accepted just above.
        auto result = builder.build()->check();
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(),
                  "error sending request for url (" + c.base + CHECK_PATH + "?channel=beta)")
            << c.what;
    }
    // Every request the server recorded came over TLS, so neither redirect to http reached the
    // plain port.
    for (const auto& request : server.requests()) {
        EXPECT_TRUE(request["secure"].get<bool>()) << request.dump();
    }
    // The hostname mismatch stops the handshake before any request is sent.
    EXPECT_TRUE(wrong_host.requests().empty());
}

// The child runs two requests. The first, without a bundle, must succeed through the namespace's
// store, which shows the store is read. The second, with a bundle of an unrelated CA, must fail
// with status 0, which shows the bundle replaces the store rather than adding to it.
TEST_F(Exchange, ACaBundleReplacesTheSystemTrustStore) {
    // In a mount namespace of its own the system's trust store holds only the server's CA;
    // a bundle of another CA must then leave the server untrusted.
    server.set_routes({{CHECK_PATH, {{"status", 204}}}});
    testing::TempFolder store;
    testing::TempFolder other;  // a CA of another name, so that no lookup by name stops at it
    auto other_ca = other.path() / "other-ca.pem";
    ASSERT_EQ(
        testing::run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                              (other.path() / "other-ca.key").string(), "-out", other_ca.string(),
                              "-days", "2", "-subj", "/CN=Quorvane Other CA"}),
        0);
    std::filesystem::copy_file(server.ca_cert(), store.path() / "ca-certificates.crt");
    ASSERT_EQ(testing::run_program({"openssl", "rehash", store.path().string()}), 0);
    // http_get is called directly, without an Updater, so only its own trust handling is tested.
    HttpGet request;
    request.url = server.base_url() + CHECK_PATH;
    request.stall_limit = std::chrono::seconds(5);
    // The mount changes stay in the child. _exit ends it without running the test framework's
    // teardown or destructors there.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Mounts are made private before the bind so that the bind over /etc/ssl/certs does not
        // spread to the parent's namespace. Any failure exits with 77, which the parent reads as a
        // skip.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(store.path().c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
            ::_exit(77);
        }
        // Status 0 is how http_get reports a transport failure; other exit codes tell the parent
        // which step failed.
        if (http_get(request, {}).status != 204) ::_exit(1);
        request.ca_bundle = other_ca;
        ::_exit(http_get(request, {}).status == 0 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit codes: 77 skip, 1 store not used, 2 bundle trusted alongside the store, 0 pass.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace on this machine";
    ASSERT_NE(WEXITSTATUS(status), 1) << "the namespace's trust store did not trust the server";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the CA bundle was trusted beside the system's store";
}

// One checked description is copied per case with a different URL, so the signature and version
// stay valid and only transport can fail.
TEST_F(Exchange, DownloadsThatFailInTransport) {
    serve_release(per_platform("0.1.33"));
    auto checked = check();
    ASSERT_TRUE(checked && checked->has_value());
    const UpdateDescription found = **checked;
    // Plain-HTTP URL on the server's plain port; it is routed, so a failure there is the client
    // refusing http.
    std::string plain_url = server.plain_base_url() + "/download/plain.exe";
    struct Case {
        const char* what;
        std::string url;
        json route;  // of /download/installer.exe
        std::string message;
    };
    // Redirect errors name the original download URL, not the redirect target. The close case
    // announces 300,000 bytes but stops at 100,000.
    const Case cases[] = {
        {"release url with http", plain_url, installer_route(),
         "error sending request for url (" + plain_url + ")"},
        {"redirect to http",
         download_url(),
         {{"status", 302}, {"headers", {{"Location", plain_url}}}},
         "error sending request for url (" + download_url() + ")"},
        {"redirect to an unreachable host",
         download_url(),
         {{"status", 301}, {"headers", {{"Location", "https://127.0.0.1:1/installer.exe"}}}},
         "error sending request for url (" + download_url() + ")"},
        {"connection closed before Content-Length",
         download_url(),
         {{"body_base64", encode_base64(installer)}, {"close_after", 100'000}},
         "error reading the response body from url (" + download_url() + "): "},
        {"stalled after some bytes",
         download_url(),
         {{"body_base64", encode_base64(installer)},
          {"stall", "after_bytes"},
          {"stall_after", 1000}},
         "error reading the response body from url (" + download_url() +
             "): no data received for 1 s"},
    };
    for (const auto& c : cases) {
        server.set_routes(
            {{"/download/installer.exe", c.route}, {"/download/plain.exe", installer_route()}});
        UpdateDescription update = found;
        update.url = c.url;
        Received received;
        auto bytes =
            updater()->download(update, [&](std::size_t n, std::optional<std::uint64_t> total) {
                received.chunks.push_back(n);
                received.totals.push_back(total);
            });
        ASSERT_FALSE(bytes) << c.what;
        // A message ending in ": " is a prefix; the transport detail after it varies but must stay
        // within 200 characters.
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(bytes.error().starts_with(c.message)) << c.what << ": " << bytes.error();
            EXPECT_LT(bytes.error().size(), c.message.size() + 200) << bytes.error();
        } else {
            EXPECT_EQ(bytes.error(), c.message) << c.what;
        }
        // Whatever arrived before the failure is fewer bytes than the installer, so no case got a
        // full body.
        EXPECT_LT(received.sum(), installer.size()) << c.what;
    }
    for (const auto& request : server.requests()) {
        EXPECT_TRUE(request["secure"].get<bool>()) << request.dump();
    }
}

// A relative Location is resolved against the download URL and followed over HTTPS.
TEST_F(Exchange, AnHttpsRedirectIsFollowed) {
    serve_release(per_platform("0.1.33"),
                  {{"status", 302}, {"headers", {{"Location", "/download/moved.exe"}}}},
                  {{"/download/moved.exe", installer_route()}});
    auto update = check();
    ASSERT_TRUE(update && update->has_value());
    auto bytes = updater()->download(**update, {});
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size(), installer.size());
    EXPECT_EQ(server.requests().back()["url"], "/download/moved.exe");
}

// Non-ASCII bytes in the path and query are percent-encoded byte by byte during the check, and the
// route is keyed by that encoded form.
TEST_F(Exchange, NonAsciiInTheInstallerUrlIsPercentEncoded) {
    json release = per_platform("0.1.33");
    release["platforms"]["windows-x86_64-nsis"]["url"] =
        server.base_url() + "/download/inst\xC3\xA4llare.exe?s\xC3\xA5=1";
    serve_release(release, nullptr,
                  {{"/download/inst%C3%A4llare.exe?s%C3%A5=1", installer_route()}});
    auto update = check();
    ASSERT_TRUE(update && update->has_value()) << (update ? "" : update.error());
    EXPECT_EQ((*update)->url, server.base_url() + "/download/inst%C3%A4llare.exe?s%C3%A5=1");
    auto bytes = updater()->download(**update, {});
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(server.requests().back()["url"], "/download/inst%C3%A4llare.exe?s%C3%A5=1");
}

// A chunked reply has no Content-Length, so every callback gets a nullopt total. With 4096-byte
// chunks the callback runs more than once.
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

// Any non-2xx download status fails with its reason phrase; 599 has none and falls back to
// "<unknown status code>".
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

// Two failures: a signature by another key is rejected on the key first; then a correctly signed
// file fails because the release announces a version other than the one in its trusted comment.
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

// A 100-byte release cap is smaller than the per_platform JSON. A 100,000-byte installer cap fails
// against the 300,000-byte file both with an announced length and chunked.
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

// Caps are inclusive: a size equal to the cap passes, and a cap one byte under fails. The message
// names the cap, e.g. a cap of release_size - 1 gives "larger than release_size - 1 bytes".
TEST_F(Exchange, CapsAreExactAndAnAnnouncedLengthIsRefusedBeforeAnyChunk) {
    const json release = per_platform("0.1.33");
    const std::uint64_t release_size = release.dump().size();
    const std::uint64_t installer_size = installer.size();
    struct Case {
        const char* what;
        std::uint64_t release_cap;
        std::uint64_t installer_cap;
        bool chunked;
        std::optional<std::string> error;  // none: the download succeeds
    };
    const std::string release_error = "the release JSON from the remote is larger than " +
                                      std::to_string(release_size - 1) + " bytes";
    const std::string installer_error =
        "the installer is larger than " + std::to_string(installer_size - 1) + " bytes";
    const Case cases[] = {
        {"release of exactly the cap", release_size, installer_size, false, std::nullopt},
        {"release one byte over", release_size - 1, installer_size, false, release_error},
        {"chunked release of exactly the cap", release_size, installer_size, true, std::nullopt},
        {"chunked release one byte over", release_size - 1, installer_size, true, release_error},
        {"chunked installer of exactly the cap", release_size, installer_size, true, std::nullopt},
        {"chunked installer one byte over", release_size, installer_size - 1, true,
         installer_error},
        {"announced installer one byte over", release_size, installer_size - 1, false,
         installer_error},
    };
    for (const auto& c : cases) {
        options.max_release_bytes = c.release_cap;
        options.max_installer_bytes = c.installer_cap;
        json reply{{"body", release.dump()}};
        json download = installer_route();
        // Chunked replies carry no Content-Length, so the cap must be enforced while reading. The
        // release is chunked in 64-byte pieces and the installer in 4096-byte pieces.
        if (c.chunked) {
            reply["chunked"] = true;
            reply["chunk_size"] = 64;
            download["chunked"] = true;
            download["chunk_size"] = 4096;
        }
        server.set_routes({{CHECK_PATH, reply}, {"/download/installer.exe", download}});
        auto update = check();
        // Only a release-cap failure stops at check(); every other case goes on to the download.
        if (c.error == release_error) {
            ASSERT_FALSE(update) << c.what;
            EXPECT_EQ(update.error(), *c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(update && update->has_value()) << c.what;
        Received received;
        auto bytes =
            updater()->download(**update, [&](std::size_t n, std::optional<std::uint64_t> total) {
                received.chunks.push_back(n);
                received.totals.push_back(total);
            });
        if (!c.error) {
            ASSERT_TRUE(bytes) << c.what << ": " << bytes.error();
            EXPECT_EQ(bytes->size(), installer_size) << c.what;
            continue;
        }
        ASSERT_FALSE(bytes) << c.what;
        EXPECT_EQ(bytes.error(), *c.error) << c.what;
        // A chunked over-cap download stops partway. An announced over-cap length is refused
        // before any chunk, so no callback runs.
        if (c.chunked) {
            EXPECT_LT(received.sum(), installer_size) << c.what;
        } else {
            EXPECT_TRUE(received.chunks.empty()) << c.what;  // refused on the announced length
        }
    }
}

// Placeholders are found in the endpoint once, and inserted values are never scanned again;
// characters in them are percent-encoded, including a literal % as %25. Single braces mixed with
// encoded ones still form a placeholder, a third brace stays as text, and names are
// case-sensitive.
TEST(UpdaterBuilder, PlaceholdersAreReplacedInOnePass) {
    struct Case {
        const char* endpoint;
        const char* target;
        const char* arch;
        const char* version;
        const char* url;
    };
    const Case cases[] = {
        {"https://u/{{target}}/{{arch}}/{{current_version}}", "windows", "x86_64", "0.1.32",
         "https://u/windows/x86_64/0.1.32"},
        {"https://u/%7B{target}%7d/{%7Barch}}/%7b%7bcurrent_version%7D%7D", "windows", "x86_64",
         "0.1.32", "https://u/windows/x86_64/0.1.32"},
        // Values that hold placeholder forms are inserted as they are, never replaced again.
        {"https://u/{{target}}/{{arch}}", "{{arch}}", "{{target}}", "0.1.32",
         "https://u/%7B%7Barch%7D%7D/%7B%7Btarget%7D%7D"},
        {"https://u/{{arch}}/{{target}}", "{{arch}}{{arch}}", "%7B%7Barch%7D%7D", "0.1.32",
         "https://u/%257B%257Barch%257D%257D/%7B%7Barch%7D%7D%7B%7Barch%7D%7D"},
        {"https://u/{{target}}{{{target}}}{{Target}}", "w", "a", "1.0.0-rc.1+b",
         "https://u/w{w}{{Target}}"},
        {"https://u/{{current_version}}", "w", "a", "1.0.0-rc.1+b.2", "https://u/1.0.0-rc.1+b.2"},
    };
    for (const auto& c : cases) {
        // Versions go through parse_semver, so build metadata such as +b.2 appears in the URL as
        // given.
        EXPECT_EQ(request_url(c.endpoint, c.target, c.arch, *parse_semver(c.version)), c.url)
            << c.endpoint << " " << c.target << " " << c.arch;
    }
}

// Builder errors: no endpoints, a non-https endpoint, a header name that is empty or contains a
// space, and a header value with CR, LF or NUL. A tab and non-ASCII text in a value are accepted.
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

    // Endpoints given as text in the config are checked at build(), with the same https message as
    // endpoints().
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
    // The shipped endpoint text, expanded for windows x86_64 0.1.32, keeps its channel query.
    EXPECT_EQ(request_url(built->endpoints().at(0).text, "windows", "x86_64", current),
              "https://updates.quorvane.ai/api/v1/desktop/update/windows/x86_64/0.1.32"
              "?channel=stable");
}

TEST(UpdaterBuilder, UrlParserMessages) {
    // Each input must fail with a non-empty message, including an empty string, a scheme with no
    // host, a space in the host and a relative path.
    for (const char* text : {"not a url", "", "https://", "https://exa mple.com/", "/relative"}) {
        auto url = parse_url(text);
        ASSERT_FALSE(url) << text;
        EXPECT_FALSE(url.error().empty());
    }
}

// Content-Length takes an optional plus sign and decimal digits only. The largest value is
// UINT64_MAX; one more overflows to nullopt, as do a sign alone, an empty string, a space, a hex
// prefix or non-ASCII bytes.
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
