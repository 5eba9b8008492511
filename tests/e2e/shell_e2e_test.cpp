// The staged shell in a real window under Xvfb.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "e2e/xdnd_source.h"
#include "platform/desktop/unique_fd.h"

namespace quorvane::e2e {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server on a fixed port that answers every request with one page. One made
// with a hold trickles its first answer, a byte at a time and each well within a reader's
// receive limit, until it is released or the hold has passed.
class PageServer {
  public:
    PageServer(std::uint16_t port, std::string title, std::string version_reply = "",
               std::chrono::milliseconds hold = {})
        : title_(std::move(title)), version_reply_(std::move(version_reply)), hold_(hold) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 16) == 0;
        if (listening_) thread_ = std::thread([this] { serve(); });
    }
    ~PageServer() {
        release();
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    bool listening() const { return listening_; }
    // The request lines seen so far, such as "GET / HTTP/1.1".
    std::vector<std::string> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }
    bool saw(const std::string& request_line) const {
        const auto seen = requests();
        return std::find(seen.begin(), seen.end(), request_line) != seen.end();
    }
    void release() {
        std::lock_guard guard(lock_);
        released_ = true;
        released_changed_.notify_all();
    }
    bool answered() const { return answered_; }

  private:
    void serve() {
        while (!stopping_) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            char buffer[4096];
            const ssize_t received = ::recv(client, buffer, sizeof buffer, 0);
            const std::string request(buffer,
                                      received > 0 ? static_cast<std::size_t>(received) : 0);
            {
                std::lock_guard guard(lock_);
                requests_.push_back(request.substr(0, request.find("\r\n")));
            }
            // The page asks for one more resource once it is shown: proof of the hand-over.
            std::string body = "<!doctype html><title>" + title_ + "</title><p>" + title_ +
                               "<img src=\"/shown.png\">";
            if (request.starts_with("GET /api/version ") && !version_reply_.empty()) {
                body = version_reply_;
            }
            const std::string reply =
                "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n"
                "Connection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
            std::size_t sent = 0;
            {
                std::unique_lock guard(lock_);
                const auto until = std::chrono::steady_clock::now() + hold_;
                while (!released_ && std::chrono::steady_clock::now() < until &&
                       sent + 1 < reply.size()) {
                    if (released_changed_.wait_for(guard, 700ms, [this] { return released_; })) {
                        break;
                    }
                    if (::send(client, reply.data() + sent, 1, MSG_NOSIGNAL) == 1) ++sent;
                }
                released_ = true;
            }
            (void)::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            ::close(client);
            answered_ = true;
        }
    }

    std::string title_;
    std::string version_reply_;
    std::chrono::milliseconds hold_;
    int fd_ = -1;
    bool listening_ = false;
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    std::condition_variable released_changed_;
    bool released_ = false;
    std::atomic<bool> answered_{false};
    std::vector<std::string> requests_;
    std::thread thread_;
};

class ShellE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(display_.ready()) << "no virtual display: " << display_.failure();
    }
    // A run-time folder with only the executable: no service can start, so the start page
    // keeps waiting on 5180.
    std::filesystem::path bare_stage() {
        std::filesystem::copy_file(std::filesystem::path(QUORVANE_STAGE_DIR) / "quorvane-ai",
                                   bare_.path() / "quorvane-ai");
        return bare_.path();
    }

    VirtualDisplay display_;
    testing::ScopedTempDir bare_;
    testing::ScopedTempDir home_;
};

TEST_F(ShellE2E, StartPageHandsOverToTheFirstServiceThatAnswersAndExitsInOrder) {
    Shell shell(display_, bare_stage());
    shell.start();
    auto window = shell.find_window("Quorvane.AI", 30s);
    ASSERT_TRUE(window) << shell.output();
    EXPECT_EQ(window->width, 1440);
    EXPECT_EQ(window->height, 900);
    // Centred on the 1920 x 1080 screen (the frame takes a few pixels).
    EXPECT_NEAR(window->x, (1920 - 1440) / 2, 12);
    EXPECT_NEAR(window->y, (1080 - 900) / 2, 40);
    // The default window icon, read from the icon compiled into the executable.
    EXPECT_NE(display_.x({"xprop", "-id", window->id, "_NET_WM_ICON"}).find("Icon (32 x 32)"),
              std::string::npos);
    const std::string hints = display_.x({"xprop", "-id", window->id, "WM_NORMAL_HINTS"});
    EXPECT_NE(hints.find("minimum size: 1024 by 640"), std::string::npos) << hints;
    std::this_thread::sleep_for(3s);
    display_.screenshot(std::filesystem::path(QUORVANE_BINARY_DIR) / "e2e-start-page.png");

    PageServer service(5180, "Testtjänsten svarar");
    ASSERT_TRUE(service.listening());
    ASSERT_TRUE(eventually([&] { return service.saw("GET /shown.png HTTP/1.1"); }, 20s))
        << shell.output() << testing::read_file(shell.data_dir() / "app.log");
    const auto seen = service.requests();
    ASSERT_GE(seen.size(), 3u);  // the page's attempt, the navigation, the page's image
    EXPECT_EQ(seen[0], "GET / HTTP/1.1");
    EXPECT_EQ(seen[1], "GET / HTTP/1.1");
    display_.screenshot(std::filesystem::path(QUORVANE_BINARY_DIR) / "e2e-handed-over.png");

    shell.close_window("Quorvane.AI");
    auto status = shell.wait(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, platform::ExitStatus::Kind::exited);
    EXPECT_EQ(status->value, 0u);
    const std::string log = testing::read_file(shell.data_dir() / "app.log");
    EXPECT_NE(log.find(" avslut begärt (kod None) \u2013 t.ex. fönstret stängdes eller en "
                       "uppdatering installeras\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" appen avslutas\n"), std::string::npos) << log;
    EXPECT_LT(log.find("avslut begärt"), log.find("appen avslutas"));
}

TEST_F(ShellE2E, AHandOffLinkOnTheCommandLineIsLeftForTheService) {
    Shell shell(display_, bare_stage());
    shell.start({"--flag", "quorvane://handoff/pr_e2e-Link_1/"});
    ASSERT_TRUE(shell.find_window("Quorvane.AI", 30s)) << shell.output();
    EXPECT_EQ(testing::read_file(shell.data_dir() / "handoff.json"), R"({"id":"pr_e2e-Link_1"})");
    shell.close_window("Quorvane.AI");
    ASSERT_TRUE(shell.wait(15s));
}

TEST_F(ShellE2E, AFileDroppedOntoTheWindowNeverReplacesThePage) {
    Shell shell(display_, bare_stage());
    shell.start();
    auto window = shell.find_window("Quorvane.AI", 30s);
    ASSERT_TRUE(window) << shell.output();
    // Started after the shell chose 5180, so that the start page hands over to it.
    PageServer service(5180, "Testtjänsten svarar");
    ASSERT_TRUE(service.listening());
    ASSERT_TRUE(eventually([&] { return service.saw("GET /shown.png HTTP/1.1"); }, 20s));

    // Opened in place of the page, the file would ask the server for its image.
    const auto dropped = home_.path() / "dropped.html";
    testing::write_file(dropped, "<!doctype html><img src=\"http://127.0.0.1:5180/dropped.png\">");
    ASSERT_TRUE(drop_uri_list(display_.name(), window->id, window->x + window->width / 2,
                              window->y + window->height / 2,
                              "file://" + dropped.string() + "\r\n"));
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(service.saw("GET /dropped.png HTTP/1.1"));

    shell.close_window("Quorvane.AI");
    ASSERT_TRUE(shell.wait(15s));
}

// Both the start page's attempt and the hand-over reach the root of the shell's own service.
bool handed_over_to_own_service(const Shell& shell) {
    return eventually([&] { return page_requests(shell) >= 2; }, 30s);
}

std::string staged_build_id() {
    const std::string text =
        testing::read_file(std::filesystem::path(QUORVANE_STAGE_DIR) / "server" / "build.json");
    const auto start = text.find("\"build\":\"") + 9;
    return text.substr(start, text.find('"', start) - start);
}

TEST_F(ShellE2E, ShowsItsOwnServiceAndStopsItAtExit) {
    Shell shell(display_);
    shell.start();
    ASSERT_TRUE(shell.find_window("Quorvane.AI", 30s)) << shell.output();
    ASSERT_TRUE(handed_over_to_own_service(shell))
        << testing::read_file(shell.data_dir() / "service.log");
    std::this_thread::sleep_for(2s);
    display_.screenshot(std::filesystem::path(QUORVANE_BINARY_DIR) / "e2e-service-page.png");
    EXPECT_NE(testing::read_file(shell.data_dir() / "app.log")
                  .find(" appen startade (version 0.1.32, port 5180)\n"),
              std::string::npos)
        << testing::read_file(shell.data_dir() / "app.log");

    const int service = service_pid(shell);
    ASSERT_GT(service, 0);

    shell.close_window("Quorvane.AI");
    auto status = shell.wait(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->value, 0u);
    EXPECT_TRUE(process_gone(service)) << "the service outlived the shell";
}

TEST_F(ShellE2E, AnotherBuildOnTheDefaultPortIsLeftAloneAndNeverShown) {
    PageServer other(5180, "Fel tjänst", R"({"app":"quorvane-agent","build":"en-annan-build"})");
    ASSERT_TRUE(other.listening());
    Shell shell(display_);
    shell.start();
    ASSERT_TRUE(shell.find_window("Quorvane.AI", 30s)) << shell.output();
    ASSERT_TRUE(handed_over_to_own_service(shell))
        << testing::read_file(shell.data_dir() / "service.log") << shell.output();
    std::this_thread::sleep_for(1s);

    EXPECT_NE(testing::read_file(shell.data_dir() / "app.log")
                  .find(" appen startade (version 0.1.32, port 5181)\n"),
              std::string::npos);
    EXPECT_NE(
        shell.output().find("En annan Quorvane-tjänst kör på port 5180 (build "
                            "Some(\"en-annan-build\"), appen är Some(\"" +
                            staged_build_id() + "\")) \u2013 startar en egen på en ledig port.\n"),
        std::string::npos)
        << shell.output();
    // The holder of 5180 saw the probe and nothing of the pages.
    EXPECT_EQ(other.requests(), std::vector<std::string>{"GET /api/version HTTP/1.0"});

    const int service = service_pid(shell);
    ASSERT_GT(service, 0);
    shell.close_window("Quorvane.AI");
    ASSERT_TRUE(shell.wait(15s));
    EXPECT_TRUE(process_gone(service));
}

// The colour of the screen's pixel at x, y, as "#RRGGBB".
std::string screen_colour(const VirtualDisplay& display, int x, int y) {
    const std::string pixel =
        display.x({"import", "-window", "root", "-crop",
                   "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"});
    std::smatch match;
    return std::regex_search(pixel, match, std::regex(R"(#[0-9A-Fa-f]{6})")) ? match[0].str() : "";
}

TEST_F(ShellE2E, TheMainWindowIsOnScreenAndFocusedWhileTheProbeWaitsOnASlowPort) {
    // It keeps the probe's answer back for up to 4 s; the probe waits 5 s for one.
    PageServer occupant(5180, "Fel tjänst", R"({"app":"quorvane-agent","build":"en-annan-build"})",
                        4s);
    ASSERT_TRUE(occupant.listening());
    Shell shell(display_);
    shell.start();
    ASSERT_TRUE(eventually([&] { return !occupant.requests().empty(); }, 20s)) << shell.output();

    auto window = shell.find_window("Quorvane.AI", 3s);
    ASSERT_TRUE(window) << "no window while the probe waits";
    EXPECT_TRUE(eventually(
        [&] {
            return display_.x({"xdotool", "getactivewindow"}) == window->id + "\n";
        },
        1s))
        << "the window has no focus while the probe waits";
    // Painted in its background colour by the server while setup holds the main thread.
    EXPECT_EQ(
        screen_colour(display_, window->x + window->width / 2, window->y + window->height / 2),
        "#09080F");
    EXPECT_FALSE(occupant.answered()) << "seen only after the probe had ended";
    occupant.release();
    // The probe waited for the whole answer: it read the other build's id.
    EXPECT_TRUE(eventually(
        [&] { return shell.output().find("(build Some(\"en-annan-build\")") != std::string::npos; },
        5s))
        << shell.output();

    // The setup hook ran before the start page's first load: the page went to the shell's own
    // service on 5181 and never to the program on 5180.
    ASSERT_TRUE(handed_over_to_own_service(shell))
        << testing::read_file(shell.data_dir() / "service.log") << shell.output();
    EXPECT_NE(testing::read_file(shell.data_dir() / "app.log")
                  .find(" appen startade (version 0.1.32, port 5181)\n"),
              std::string::npos);
    EXPECT_EQ(occupant.requests(), std::vector<std::string>{"GET /api/version HTTP/1.0"});

    shell.close_window("Quorvane.AI");
    ASSERT_TRUE(shell.wait(15s));
}

TEST_F(ShellE2E, StartedWithStandardErrorClosedItStillShowsItsOwnService) {
    // The line about the other build goes to standard error: with descriptor 2 closed, the X
    // connection would be the next descriptor opened.
    PageServer other(5180, "Fel tjänst", R"({"app":"quorvane-agent","build":"en-annan-build"})");
    ASSERT_TRUE(other.listening());
    Shell shell(display_);
    shell.launcher = {"sh", "-c", "exec \"$@\" 2>&-", "sh"};
    shell.start();
    ASSERT_TRUE(shell.find_window("Quorvane.AI", 30s)) << shell.output();
    ASSERT_TRUE(handed_over_to_own_service(shell))
        << testing::read_file(shell.data_dir() / "service.log");
    EXPECT_NE(testing::read_file(shell.data_dir() / "app.log")
                  .find(" appen startade (version 0.1.32, port 5181)\n"),
              std::string::npos);
    shell.close_window("Quorvane.AI");
    auto status = shell.wait(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->value, 0u);
}

TEST_F(ShellE2E, StartedWithChildSignalsIgnoredItStillRestartsItsService) {
    // With SIGCHLD ignored the kernel would reap the service behind the watchdog's back.
    Shell shell(display_);
    shell.launcher = {"bash", "-c", "trap '' CHLD; exec \"$@\"", "bash"};
    shell.start();
    ASSERT_TRUE(shell.find_window("Quorvane.AI", 30s)) << shell.output();
    ASSERT_TRUE(handed_over_to_own_service(shell));
    const int service = service_pid(shell);
    ASSERT_GT(service, 0);
    ::kill(service, SIGKILL);
    EXPECT_TRUE(eventually(
        [&] {
            return testing::read_file(shell.data_dir() / "app.log")
                       .find(" tjänsten startades om (försök 1)\n") != std::string::npos;
        },
        20s))
        << testing::read_file(shell.data_dir() / "app.log");
    shell.close_window("Quorvane.AI");
    ASSERT_TRUE(shell.wait(15s));
}

// An idle keep-alive connection to a loopback HTTP service, as a page keeps one: the service's
// side closes it first when the service ends.
class IdleConnection {
  public:
    explicit IdleConnection(std::uint16_t port)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: keep-alive\r\n\r\n";
        answered_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address),
                              sizeof address) == 0 &&
                    ::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(request.size()) &&
                    receive(5000) > 0;
    }
    bool answered() const { return answered_; }
    // Waits for the peer's close, reading everything so that closing this side then resets
    // nothing, and closes.
    bool closed_by_peer() {
        ssize_t got = 1;
        while (got > 0) got = receive(10000);
        fd_.reset();
        return got == 0;
    }

  private:
    ssize_t receive(int timeout_ms) {
        pollfd watched{fd_.get(), POLLIN, 0};
        if (::poll(&watched, 1, timeout_ms) != 1) return -1;
        char buffer[4096];
        return ::recv(fd_.get(), buffer, sizeof buffer, 0);
    }

    platform::UniqueFd fd_;
    bool answered_ = false;
};

// Standard error without the log lines that WebKit's helper processes print on their own.
std::string without_webkit_logs(const std::string& text) {
    std::istringstream lines(text);
    std::string kept, line;
    while (std::getline(lines, line)) {
        const std::string_view origin =
            std::string_view(line).substr(line.starts_with("** ") ? 3 : 0);
        if (!line.empty() && !origin.starts_with("(WebKit")) kept += line + "\n";
    }
    return kept;
}

TEST_F(ShellE2E, StartedAgainAtOnceItKeepsTheDefaultPortAndSaysNothing) {
    // The shell's own standard error, apart from the session bus's output.
    const auto errors = home_.path() / "shell-stderr.log";
    Shell shell(display_);
    shell.launcher = {"sh", "-c", "exec \"$@\" 2>>\"$0\"", errors.string()};
    const std::string started = " appen startade (version 0.1.32, port 5180)\n";

    shell.start();
    ASSERT_TRUE(shell.find_window("Quorvane.AI", 30s)) << shell.output();
    ASSERT_TRUE(handed_over_to_own_service(shell));
    // The page's own connections may end either way round; this one ends at the service's side.
    IdleConnection idle(5180);
    ASSERT_TRUE(idle.answered());
    shell.close_window("Quorvane.AI");
    ASSERT_TRUE(shell.wait(15s));
    ASSERT_TRUE(idle.closed_by_peer());
    // What the last run leaves behind: its service's side of a connection in TIME_WAIT on 5180.
    ASSERT_NE(run_command({"ss", "-Htan", "state", "time-wait", "( sport = :5180 )"}), "");

    shell.start();
    ASSERT_TRUE(shell.find_window("Quorvane.AI", 30s)) << shell.output();
    const auto log = shell.data_dir() / "app.log";
    ASSERT_TRUE(eventually(
        [&] { return count_of(testing::read_file(log), " appen startade ") == 2; }, 10s));
    EXPECT_EQ(count_of(testing::read_file(log), started), 2u) << testing::read_file(log);
    EXPECT_EQ(without_webkit_logs(testing::read_file(errors)), "");
    shell.close_window("Quorvane.AI");
    ASSERT_TRUE(shell.wait(15s));
}

TEST(ShellWithoutDisplay, FailsToBuildWithItsMessage) {
    testing::ScopedTempDir home;
    const std::string output = run_command(
        {"sh", "-c", std::string(QUORVANE_STAGE_DIR) + "/quorvane-ai 2>&1; echo \"exit=$?\""},
        {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"APPDATA", home.path().string()}});
    EXPECT_EQ(output.rfind("kunde inte bygga Quorvane.AI: ", 0), 0u) << output;
    EXPECT_EQ(output.find("exit=0"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Quorvane.AI" / "app.log"));
}

}  // namespace
}  // namespace quorvane::e2e
