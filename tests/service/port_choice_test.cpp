// Port choice against real occupants of 5180-5189.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include "service/loopback_server.h"
#include "service/port.h"
#include "service/service_fixture.h"
#include "support/scoped.h"

namespace quorvane {
namespace {

using testing::Answer;
using testing::LoopbackServer;

std::string line(const std::string& theirs, const std::string& own) {
    return "En annan Quorvane-tjänst kör på port 5180 (build " + theirs + ", appen är " + own +
           ") \xE2\x80\x93 startar en egen på en ledig port.\n";
}

struct Occupant {
    std::uint16_t port;
    std::string reply;
    Answer answer = Answer::reply_and_reset;
};

struct Case {
    const char* name;
    std::vector<Occupant> occupants;
    std::optional<std::string> own;
    PortChoice expected;
    std::string expected_errors;
};

std::string agent(const std::string& app, const std::string& build_member) {
    return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"app\":\"" + app + "\"" +
           build_member + "}";
}

TEST(ChoosePort, Table) {
    std::vector<Occupant> all_ten;
    for (std::uint16_t port = 5180; port <= 5189; ++port) {
        all_ten.push_back({port, "", Answer::none});
    }
    const Case cases[] = {
        {"free", {}, "b-1", {5180, true}, ""},
        {"same build, status 500",
         {{5180,
           "HTTP/1.1 500 Internal Server Error\r\n\r\n"
           "{\"app\":\"quorvane-agent\",\"build\":\"b-1\"}"}},
         "b-1",
         {5180, false},
         ""},
        {"same build, connection left open",
         {{5180, agent("quorvane-agent", ",\"build\":\"b-1\""), Answer::reply_and_stay}},
         "b-1",
         {5180, false},
         ""},
        {"other build",
         {{5180, agent("quorvane-agent", ",\"build\":\"b-2\"")}},
         "b-1",
         {5181, true},
         line(R"(Some("b-2"))", R"(Some("b-1"))")},
        {"capitalised app",
         {{5180, agent("Quorvane-Agent", ",\"build\":\"b-1\"")}},
         "b-1",
         {5181, true},
         line("None", R"(Some("b-1"))")},
        {"both builds absent",
         {{5180, agent("quorvane-agent", "")}},
         std::nullopt,
         {5181, true},
         line("None", "None")},
        {"silent occupant",
         {{5180, "", Answer::silent}},
         "b-1",
         {5181, true},
         line("None", R"(Some("b-1"))")},
        {"headers closed without a blank line",
         {{5180, "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n"}},
         "b-1",
         {5181, true},
         line("None", R"(Some("b-1"))")},
        {"body containing the separator",
         {{5180, "HTTP/1.0 200 OK\r\n\r\n{\"app\":\"quorvane-agent\",\r\n\r\n\"build\":\"b-1\"}"}},
         "b-1",
         {5181, true},
         line("None", R"(Some("b-1"))")},
        {"escaped build ids",
         {{5180, agent("quorvane-agent", R"(,"build":"q\"\\\t\n\u0000\u0301")")}},
         "ny\u00a0build",
         {5181, true},
         line(R"(Some("q\"\\\t\n\0\u{301}"))", R"(Some("ny\u{a0}build"))")},
        {"5180 and 5181 held",
         {{5180, agent("quorvane-agent", ",\"build\":\"b-2\"")}, {5181, "", Answer::none}},
         "b-1",
         {5182, true},
         line(R"(Some("b-2"))", R"(Some("b-1"))")},
        {"all ten held", all_ten, "b-1", {5180, false}, line("None", R"(Some("b-1"))")},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<LoopbackServer>> servers;
        for (const auto& occupant : c.occupants) {
            servers.push_back(
                std::make_unique<LoopbackServer>(occupant.port, occupant.reply, occupant.answer));
        }
        std::ostringstream errors;
        const PortChoice choice = choose_port(c.own, {DEFAULT_PORT, &errors});
        EXPECT_EQ(choice.port, c.expected.port) << c.name;
        EXPECT_EQ(choice.run_own, c.expected.run_own) << c.name;
        EXPECT_EQ(errors.str(), c.expected_errors) << c.name;
    }
}

TEST(PortIsFree, OnlyAnUnboundPort) {
    EXPECT_TRUE(port_is_free(5183));
    LoopbackServer occupant(5183, "", Answer::none);
    EXPECT_FALSE(port_is_free(5183));
}

}  // namespace
}  // namespace quorvane
