// The reference service against real requests.

#include <gtest/gtest.h>

#include <string>

#include "platform/tcp.h"
#include "service/loopback_server.h"
#include "service/port.h"
#include "service/service_fixture.h"

namespace quorvane {
namespace {

// Sends a minimal HTTP/1.0 GET for `target` over loopback and returns the raw reply text. A failed
// exchange becomes a "failed: " string instead, so the assertions below print the error rather
// than just failing.
std::string request(std::uint16_t port, const std::string& target) {
    const auto reply = platform::loopback_exchange(
        port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", version_probe_limits());
    return reply.ok() ? reply.value() : "failed: " + reply.error();
}

// More of them than the watchdog has restarts: not one ends the service.
TEST(ReferenceService, UnparsableTargetsGet400AndTheServiceKeepsRunning) {
    // A free ephemeral port keeps runs of this test from colliding with each other or with a
    // service already running.
    const std::uint16_t port = testing::free_ephemeral_port();
    testing::ReferenceService service(port, "ref-2");
    ASSERT_TRUE(service.running()) << service.log();

    // The list mixes an unclosed bracketed host, a scheme-relative target and a port above 65535,
    // then repeats the bracket case to reach seven requests.
    for (const char* target : {"http://[", "//[::1", "http://a:99999/", "http://[", "http://[",
                               "http://[", "http://["}) {
        const std::string reply = request(port, target);
        // The status line is HTTP/1.1 even though the request used HTTP/1.0.
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << target << ": " << reply;
        // The blank line that ends the headers must be followed directly by the fixed body, so the
        // body is exactly that text.
        EXPECT_TRUE(reply.ends_with("\r\n\r\nOgiltig begäran\n")) << target << ": " << reply;
    }
    EXPECT_TRUE(service.running()) << service.log();
    // The build name given to ReferenceService is still reported, and a well-formed target still
    // routes normally to a 404.
    EXPECT_EQ(probe_service(port), "ref-2");
    EXPECT_TRUE(request(port, "/no-such-file").starts_with("HTTP/1.1 404 "));
}

// A log line that cannot be written costs the line: the service keeps answering, more times
// than the watchdog has restarts.
class ReferenceServiceOutput : public ::testing::TestWithParam<testing::ServiceOutput> {};

TEST_P(ReferenceServiceOutput, AFailedLogWriteLeavesTheServiceAnswering) {
    const std::uint16_t port = testing::free_ephemeral_port();
    // GetParam() sends the service's output to a device where each write fails, so every request
    // that the service logs meets a failed write.
    testing::ReferenceService service(port, "ref-3", GetParam());
    ASSERT_TRUE(service.running());

    // Seven rounds, each pairing a probe with an unparsable request.
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(probe_service(port), "ref-3") << "request " << i;
        EXPECT_TRUE(request(port, "http://[").starts_with("HTTP/1.1 400 ")) << "request " << i;
    }
    EXPECT_TRUE(service.running());
}

// The name generator gives each output kind a readable suffix, since gtest accepts only
// alphanumeric test names.
INSTANTIATE_TEST_SUITE_P(Outputs, ReferenceServiceOutput,
                         ::testing::Values(testing::ServiceOutput::full_device,
                                           testing::ServiceOutput::closed_pipe),
                         [](const auto& info) {
                             return info.param == testing::ServiceOutput::full_device
                                        ? std::string("FullDevice")
                                        : std::string("ClosedPipe");
                         });

}  // namespace
}  // namespace quorvane
