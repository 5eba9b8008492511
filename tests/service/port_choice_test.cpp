// Port choice against real occupants of 5180-5189.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/desktop/unique_fd.h"
#include "service/loopback_server.h"
#include "service/port.h"
#include "service/service_fixture.h"
#include "support/scoped.h"

namespace quorvane {
namespace {

using testing::Answer;
using testing::LoopbackServer;

// The message expected on the error stream when 5180 holds something other than a reusable
// service. theirs and own are build ids in the form describe_build_id produces, None or Some("…").
std::string line(const std::string& theirs, const std::string& own) {
    return "En annan Quorvane-tjänst kör på port 5180 (build " + theirs + ", appen är " + own +
           ") \xE2\x80\x93 startar en egen på en ledig port.\n";
}

// Resets by default, so a closed connection leaves no TIME_WAIT that would block the next row from
// binding the same port.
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

// An HTTP/1.0 200 reply whose JSON body names the app. build_member is either empty, which omits
// the build, or a complete member starting with its comma.
std::string agent(const std::string& app, const std::string& build_member) {
    return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"app\":\"" + app + "\"" +
           build_member + "}";
}

// The same build is reused whatever the status code and even when the occupant keeps the
// connection open. Any other outcome moves on to the next free port and writes the message:
// another build, an app name in another case, both builds absent, silence or a malformed reply.
// When all ten ports are held, the expected choice is 5180 without running an own service.
TEST(ChoosePort, Table) {
    std::vector<Occupant> all_ten;
    for (std::uint16_t port = 5180; port <= 5189; ++port) {
        // Bound and listening but never accepting, so nothing ever answers the version request.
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
        // Declared inside the loop, so each row's occupants are destroyed before the next row
        // binds.
        std::vector<std::unique_ptr<LoopbackServer>> servers;
        for (const auto& occupant : c.occupants) {
            servers.push_back(
                std::make_unique<LoopbackServer>(occupant.port, occupant.reply, occupant.answer));
        }
        std::ostringstream errors;
        // The rows expect DEFAULT_PORT to be 5180, the first port the choice tries.
        const PortChoice choice = choose_port(c.own, {DEFAULT_PORT, &errors});
        EXPECT_EQ(choice.port, c.expected.port) << c.name;
        EXPECT_EQ(choice.run_own, c.expected.run_own) << c.name;
        EXPECT_EQ(errors.str(), c.expected_errors) << c.name;
    }
}

// 5183 is expected free first, then held as soon as a listener binds it, even one that never
// accepts.
TEST(PortIsFree, OnlyAnUnboundPort) {
    EXPECT_TRUE(port_is_free(5183));
    LoopbackServer occupant(5183, "", Answer::none);
    EXPECT_FALSE(port_is_free(5183));
}

platform::UniqueFd tcp_socket(int family = AF_INET) {
    return platform::UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// Takes the address and port in host order and stores them in network order.
sockaddr_in ipv4(in_addr_t address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = htonl(address);
    return result;
}

// listen runs only when bind succeeded.
bool bind_and_listen(const platform::UniqueFd& socket, const sockaddr_in& address) {
    return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
           ::listen(socket.get(), 16) == 0;
}

void set_address_reuse(const platform::UniqueFd& socket) {
    const int yes = 1;
    // ASSERT_EQ inside a void helper ends only the helper on failure, and the calling test carries
    // on.
    ASSERT_EQ(::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
}

// Whether this network namespace holds a TCP connection in TIME_WAIT whose local port is `port`.
bool time_wait_on(std::uint16_t port) {
    // /proc/net/tcp lists IPv4 TCP sockets only: one header row, then the slot, local address,
    // remote address and state fields in hex.
    std::istringstream table(testing::read_file("/proc/net/tcp"));
    std::string row;
    std::getline(table, row);  // the column titles
    char local_port[8];
    // The local address ends in a colon and four uppercase hex digits; port 5184 gives ":1440".
    std::snprintf(local_port, sizeof local_port, ":%04X", port);
    while (std::getline(table, row)) {
        std::istringstream fields(row);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 06 in this table is TIME_WAIT.
        if (local.ends_with(local_port) && state == "06") return true;
    }
    return false;
}

// The listener's side closes the connection first, then the listener goes: what a service
// leaves behind when it ends with its pages still connected. Its listener sets address reuse,
// as the Node.js runtime does for every listener; on Linux the leftovers of a listener without
// it block every later bind for a minute, with or without address reuse.
void leave_time_wait_on(std::uint16_t port) {
    {
        // The inner block closes every socket before the wait for TIME_WAIT begins.
        const auto listener = tcp_socket();
        set_address_reuse(listener);
        ASSERT_TRUE(bind_and_listen(listener, ipv4(INADDR_LOOPBACK, port)));
        const auto client = tcp_socket();
        const sockaddr_in address = ipv4(INADDR_LOOPBACK, port);
        ASSERT_EQ(
            ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
        platform::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted.valid());
        // The accepted side closes first, so the TIME_WAIT lands on the listener's port rather
        // than on the client's ephemeral one.
        accepted.reset();
        char byte;
        // A zero-byte recv is the end of stream, showing that the close has reached the client.
        ASSERT_EQ(::recv(client.get(), &byte, 1, 0), 0);  // the listener's side has closed
    }
    // The last segment crosses the loopback device; its state change is not always instant.
    bool lingering = false;
    // Up to 100 checks 10 ms apart, about one second in all.
    for (int attempt = 0; attempt < 100 && !lingering; ++attempt) {
        lingering = time_wait_on(port);
        if (!lingering) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(lingering);
    // A bind without address reuse still fails on it: the leftover is really there.
    const auto plain = tcp_socket();
    const sockaddr_in address = ipv4(INADDR_LOOPBACK, port);
    ASSERT_NE(::bind(plain.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

// A port whose only leftover is a TIME_WAIT connection still counts as free.
TEST(PortIsFree, ClosedConnectionsInTimeWaitDoNotHoldThePort) {
    leave_time_wait_on(5184);
    EXPECT_TRUE(port_is_free(5184));
}

// Right after the last service on the default port ended, the choice keeps that port, runs an own
// service and writes no message.
TEST(ChoosePort, KeepsTheDefaultPortRightAfterTheLastServiceOnItEnded) {
    leave_time_wait_on(DEFAULT_PORT);
    std::ostringstream errors;
    const PortChoice choice = choose_port("b-1", {DEFAULT_PORT, &errors});
    EXPECT_EQ(choice.port, DEFAULT_PORT);
    EXPECT_TRUE(choice.run_own);
    EXPECT_EQ(errors.str(), "");
}

// Each listener shape below must make the port count as held. Once every listener in the loop is
// gone, the port is expected free again.
TEST(PortIsFree, ALiveListenerHoldsThePortWhateverItsOptions) {
    struct Holder {
        const char* name;
        int family;
        in_addr_t ipv4_address;  // for AF_INET; AF_INET6 listens on all addresses
        bool address_reuse;
        bool port_reuse = false;
    };
    const Holder holders[] = {
        {"loopback", AF_INET, INADDR_LOOPBACK, false},
        {"loopback, address reuse", AF_INET, INADDR_LOOPBACK, true},
        {"loopback, address and port reuse", AF_INET, INADDR_LOOPBACK, true, true},
        {"all IPv4 addresses, address reuse", AF_INET, INADDR_ANY, true},
        {"all addresses of both families, address reuse", AF_INET6, 0, true},
    };
    for (const auto& holder : holders) {
        const auto listener = tcp_socket(holder.family);
        if (holder.address_reuse) set_address_reuse(listener);
        if (holder.port_reuse) {
            const int yes = 1;
            ASSERT_EQ(::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
        }
        bool listening = false;
        if (holder.family == AF_INET6) {
            const int dual_stack = 0;
            ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &dual_stack, sizeof dual_stack);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(5185);
            address.sin6_addr = in6addr_any;
            listening = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address),
                               sizeof address) == 0 &&
                        ::listen(listener.get(), 16) == 0;
        } else {
            listening = bind_and_listen(listener, ipv4(holder.ipv4_address, 5185));
        }
        ASSERT_TRUE(listening) << holder.name;
        EXPECT_FALSE(port_is_free(5185)) << holder.name;
    }
    EXPECT_TRUE(port_is_free(5185));
}

}  // namespace
}  // namespace quorvane
