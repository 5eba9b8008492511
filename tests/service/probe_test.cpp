#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "platform/testing/recording_app.h"
#include "service/loopback_server.h"
#include "service/port.h"
#include "service/service_fixture.h"
#include "support/scoped.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::LoopbackServer;

TEST(DescribeBuildId, EscapesLikeADebugString) {
    struct Case {
        std::optional<std::string> build;
        std::string expected;
    } cases[] = {
        {std::nullopt, "None"},
        {"", R"(Some(""))"},
        {"0.1.32-abc", R"(Some("0.1.32-abc"))"},
        {R"(a"b\c)", R"(Some("a\"b\\c"))"},
        {"tab\tcr\rlf\n", R"(Some("tab\tcr\rlf\n"))"},
        {std::string("nul\0end", 7), R"(Some("nul\0end"))"},
        {"it's", R"(Some("it's"))"},
        {"\x01\x1f\x7f", R"(Some("\u{1}\u{1f}\u{7f}"))"},
        {"e\xCC\x81", R"(Some("e\u{301}"))"},  // combining acute accent
        {"a\xC2\xA0"
         "b",
         R"(Some("a\u{a0}b"))"},                  // no-break space
        {"\xE2\x80\x8B", R"(Some("\u{200b}"))"},  // zero-width space (format)
        {"\xE2\x80\xA8", R"(Some("\u{2028}"))"},  // line separator
        {"\xEE\x80\x80", R"(Some("\u{e000}"))"},  // private use
        {"\xC2\xAD", R"(Some("\u{ad}"))"},        // soft hyphen
        {"åäö – ✓ 😀", "Some(\"åäö – ✓ 😀\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_build_id(c.build), c.expected) << c.expected;
    }
}

TEST(VersionReply, Table) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::string> expected;
    } cases[] = {
        {"plain", "HTTP/1.0 200 OK\r\n\r\n{\"app\":\"quorvane-agent\",\"build\":\"b\"}", "b"},
        {"status 500",
         "HTTP/1.1 500 Oops\r\nX: y\r\n\r\n{\"app\":\"quorvane-agent\",\"build\":\"b\"}", "b"},
        {"no status line at all", "\r\n\r\n{\"app\":\"quorvane-agent\",\"build\":\"b\"}", "b"},
        {"whitespace around", "H\r\n\r\n \r\n\t{\"app\":\"quorvane-agent\",\"build\":\"b\"}\r\n ",
         "b"},
        {"capitalised app", "H\r\n\r\n{\"app\":\"Quorvane-Agent\",\"build\":\"b\"}", std::nullopt},
        {"no app", "H\r\n\r\n{\"build\":\"b\"}", std::nullopt},
        {"numeric build", "H\r\n\r\n{\"app\":\"quorvane-agent\",\"build\":7}", std::nullopt},
        {"no build", "H\r\n\r\n{\"app\":\"quorvane-agent\"}", std::nullopt},
        {"no separator", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n", std::nullopt},
        {"separator in body", "H\r\n\r\n{\"app\":\"quorvane-agent\",\r\n\r\n\"build\":\"b\"}",
         std::nullopt},
        {"second separator ends the body",
         "H\r\n\r\n{\"app\":\"quorvane-agent\",\"build\":\"b\"}\r\n\r\ntrailing", "b"},
        {"unicode white space around",
         "H\r\n\r\n\xC2\xA0\x0B\xE2\x80\xA8{\"app\":\"quorvane-agent\",\"build\":\"b\"}"
         "\x0C\xE3\x80\x80\xC2\x85",
         "b"},
        {"overlong space is not white space",
         "H\r\n\r\n\xC0\xA0{\"app\":\"quorvane-agent\",\"build\":\"b\"}", std::nullopt},
        {"zero-width space is not white space",
         "H\r\n\r\n\xE2\x80\x8B{\"app\":\"quorvane-agent\",\"build\":\"b\"}", std::nullopt},
        {"invalid utf-8 in a header",
         "H\r\nX: \xff\r\n\r\n{\"app\":\"quorvane-agent\",\"build\":\"b\"}", std::nullopt},
        {"byte-order mark", "H\r\n\r\n\xEF\xBB\xBF{\"app\":\"quorvane-agent\",\"build\":\"b\"}",
         std::nullopt},
        {"array", "H\r\n\r\n[\"quorvane-agent\"]", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_from_version_reply(c.reply), c.expected) << c.name;
    }
}

constexpr const char* AGENT_REPLY =
    "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
    "{\"app\":\"quorvane-agent\",\"build\":\"b-1\"}";

TEST(ProbeService, SendsExactlyTheVersionRequest) {
    LoopbackServer server(0, AGENT_REPLY);
    EXPECT_EQ(probe_service(server.port()), "b-1");
    const std::string request = server.last_request();
    EXPECT_EQ(request, "GET /api/version HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(request.size(), 46u);
}

TEST(ProbeService, ReplyFollowedBySilenceIsUsedAfterTheReceiveTimeout) {
    LoopbackServer server(0, AGENT_REPLY, Answer::reply_and_stay);
    EXPECT_EQ(probe_service(server.port()), "b-1");
}

TEST(ProbeService, EndlessReplyIsCutOffAtTheCap) {
    LoopbackServer server(0, AGENT_REPLY, Answer::stream);
    EXPECT_EQ(probe_service(server.port()), "b-1");  // the body: the object, then spaces
}

// The per-receive limit ends the wait for an occupant that never answers, long before the
// occupant itself would close (10 s) and before the bound on the whole reply (5 s).
TEST(ProbeService, SilentOccupantEndsAtTheReceiveLimit) {
    LoopbackServer server(0, "", Answer::silent);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_service(server.port()), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 2500ms);  // well below both the 5 s bound and the occupant's 10 s
}

// Data that keeps coming, each byte within the receive limit, is cut off by the bound on the
// whole reply (shortened here); what came by then is used.
TEST(ProbeService, DrippingOccupantIsCutOffAtTheReplyBound) {
    LoopbackServer server(0, AGENT_REPLY, Answer::drip);
    platform::ExchangeLimits limits = version_probe_limits();
    limits.reply_timeout = 600ms;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_service(server.port(), limits), "b-1");
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 550ms);
    EXPECT_LT(took, 3s);  // the occupant drips for 10 s
}

TEST(ProbeService, NothingListeningIsAbsent) {
    EXPECT_EQ(probe_service(testing::free_ephemeral_port()), std::nullopt);
}

// Runs in a child process of its own: SERVICE_PORT is set once per process.
[[noreturn]] void publish_before_and_after_setting() {
    platform::testing::RecordingWebview webview("main");
    publish_port(webview, platform::PageLoad::started);
    set_service_port(5183);
    set_service_port(5184);
    publish_port(webview, platform::PageLoad::started);
    publish_port(webview, platform::PageLoad::finished);
    const std::vector<std::string> expected{"window.__QUORVANE_PORT__ = 5180;",
                                            "window.__QUORVANE_PORT__ = 5183;",
                                            "window.__QUORVANE_PORT__ = 5183;"};
    std::exit(webview.scripts == expected && service_port() == 5183 ? 0 : 1);
}

TEST(ServicePort, PublishedOnEveryLoadAndSetOnce) {
    // A fresh process, not a fork of this one: another test may have set SERVICE_PORT here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(publish_before_and_after_setting(), ::testing::ExitedWithCode(0), "");
}

// The reference service as the occupant of the default port (an ephemeral one here): a shell of
// the same build reuses it.
TEST(ChoosePort, ReusesTheReferenceServiceOfTheSameBuild) {
    const std::uint16_t port = testing::free_ephemeral_port();
    testing::ReferenceService service(port, "ref-1");
    ASSERT_TRUE(service.running()) << service.log();

    std::ostringstream errors;
    const PortChoice choice = choose_port(std::string("ref-1"), {port, &errors});
    EXPECT_EQ(choice.port, port);
    EXPECT_FALSE(choice.run_own);
    EXPECT_EQ(errors.str(), "");
}

}  // namespace
}  // namespace quorvane
