// The update manager end to end: the shell built with a throwaway update key finds a release
// on a local HTTPS server, downloads it and, on request, hands over to its installer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "platform/tcp.h"
#include "update/base64.h"
#include "update/update_fixtures.h"
#include "update/zip_fixture.h"

namespace quorvane::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* UPDATE_HOST = "updates.quorvane.ai";
constexpr const char* CHECK_TARGET = "/api/v1/desktop/update/windows/x86_64/0.1.32?channel=stable";
const std::vector<std::string> START_ARGUMENTS{"quorvane://handoff/pr_e2e", "with blank",
                                               R"(q"uote\)"};

// Signs with the key the test shell was built with; base64 of the .minisig file.
std::string sign_with_build_key(const std::filesystem::path& file) {
    const std::string signature = file.string() + ".minisig";
    if (testing::run_program({"minisign", "-S", "-s", QUORVANE_UPDATE_E2E_KEY, "-m", file.string(),
                              "-x", signature, "-t", "timestamp:1\tversion:0.1.33"}) != 0) {
        return {};
    }
    return encode_base64(testing::read_file(signature));
}

class UpdateE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(display_.ready()) << "no virtual display: " << display_.failure();
        if (testing::run_program({"unshare", "-m", "true"}) != 0) {
            GTEST_SKIP() << "no private mount namespace can be made here";
        }
    }

    // The shell sees the test CA as the system's bundle and the update host on loopback; the
    // rest of the machine sees neither.
    std::vector<std::string> private_trust(const testing::UpdateServer& server) {
        const auto hosts = work_.path() / "hosts";
        testing::write_file(hosts, std::string("127.0.0.1 localhost ") + UPDATE_HOST + "\n");
        return {"unshare",
                "-m",
                "sh",
                "-c",
                "mount --bind \"$1\" /etc/ssl/certs/ca-certificates.crt && "
                "mount --bind \"$2\" /etc/hosts && shift 2 && exec \"$@\"",
                "sh",
                server.ca_cert().string(),
                hosts.string()};
    }

    // A release 0.1.33 whose installer is a zip holding a script that records what it sees.
    void serve_release(testing::UpdateServer& server) {
        serve_installer(server, "installer.zip", installer_zip());
    }

    // A zip holding a script that records what it sees.
    std::string installer_zip() {
        const std::string script =
            "#!/bin/sh\n"
            "out='" +
            seen_.string() +
            "'\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.args\"\n"
            "stat -c %a \"$(dirname \"$0\")\" > \"$out.mode\"\n"
            "dirname \"$0\" > \"$out.folder\"\n"
            "sleep 1\n"
            "echo alive > \"$out.done\"\n";
        const auto zip = testing::make_zip({{"installer.exe", script}}, work_.path());
        return {zip.begin(), zip.end()};
    }

    // A release 0.1.33 whose installer, signed with the build's key, is served as `name`.
    void serve_installer(testing::UpdateServer& server, const std::string& name,
                         const std::string& installer) {
        const auto file = work_.path() / name;
        testing::write_file(file, installer);
        const std::string signature = sign_with_build_key(file);
        ASSERT_FALSE(signature.empty());
        const json release{{"version", "v0.1.33"},
                           {"notes", "Nytt"},
                           {"platforms",
                            {{"windows-x86_64-nsis",
                              {{"url", std::string("https://") + UPDATE_HOST + "/download/" + name},
                               {"signature", signature}}}}}};
        server.set_routes({{CHECK_TARGET, {{"body", release.dump()}}},
                           {"/download/" + name, {{"file", file.string()}}}});
    }

    // Started with arguments that hold a link, a blank, a quote and a backslash; the first
    // check, 20 s after the start, ends with the verified release ready.
    void start_until_ready(Shell& shell, const testing::UpdateServer& server) {
        shell.launcher = private_trust(server);
        shell.start(START_ARGUMENTS);
        ASSERT_TRUE(shell.find_window("Quorvane.AI", 30s)) << shell.output();
        const auto state_file = shell.data_dir() / "update-state.json";
        ASSERT_TRUE(eventually(
            [&] { return testing::read_file(state_file).find("\"ready\"") != std::string::npos; },
            60s))
            << testing::read_file(state_file) << "\n"
            << shell.output();
    }

    // The installer lives on after the shell and saw the relaunch arguments unchanged.
    void expect_installer_ran() {
        ASSERT_TRUE(
            eventually([&] { return std::filesystem::exists(seen_.string() + ".done"); }, 10s));
        std::string expected = "/P\n/UPDATE\n/R\n/ARGS\n";
        for (const auto& argument : START_ARGUMENTS) expected += argument + "\n";
        EXPECT_EQ(testing::read_file(seen_.string() + ".args"), expected);
        EXPECT_EQ(testing::read_file(seen_.string() + ".mode"), "700\n");
        std::string folder = testing::read_file(seen_.string() + ".folder");
        folder.erase(folder.find_last_not_of('\n') + 1);
        EXPECT_EQ(std::filesystem::path(folder).filename().string().rfind(
                      "Quorvane.AI-0.1.33-updater-", 0),
                  0u);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    VirtualDisplay display_;
    testing::ScopedTempDir work_;
    std::filesystem::path seen_ = work_.path() / "seen";
};

TEST_F(UpdateE2E, FindsDownloadsAndOnRequestHandsOverToTheInstaller) {
    testing::UpdateServer server(std::string(testing::LOOPBACK_NAMES) + ",DNS:" + UPDATE_HOST, 443);
    serve_release(server);
    Shell shell(display_, QUORVANE_UPDATE_E2E_STAGE);
    start_until_ready(shell, server);
    const auto state_file = shell.data_dir() / "update-state.json";
    const json ready = json::parse(testing::read_file(state_file));
    EXPECT_EQ(ready.at("version"), "0.1.33");
    EXPECT_EQ(ready.at("notes"), "Nytt");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["headers"]["host"], UPDATE_HOST);
    EXPECT_EQ(requests[0]["headers"]["x-quorvane-install"],
              testing::read_file(shell.data_dir() / "install-id"));

    const int service = service_pid(shell);
    ASSERT_GT(service, 0) << shell.output();

    testing::write_file(shell.data_dir() / "update-apply.json", "");
    auto status = shell.wait(20s);
    ASSERT_TRUE(status) << shell.output();
    EXPECT_EQ(status->kind, platform::ExitStatus::Kind::exited);
    EXPECT_EQ(status->value, 0u);
    EXPECT_TRUE(process_gone(service)) << "the service outlived the installation";
    EXPECT_FALSE(std::filesystem::exists(shell.data_dir() / "update-apply.json"));
    // No exit request, no exit event: the process ended at the start of the installer.
    EXPECT_EQ(testing::read_file(shell.data_dir() / "app.log").find("avslut"), std::string::npos);

    const json installed =
        json::parse(testing::read_file(shell.data_dir() / "update-installed.json"));
    EXPECT_EQ(installed.at("from"), "0.1.32");
    EXPECT_EQ(installed.at("to"), "0.1.33");
    EXPECT_EQ(testing::read_file(state_file), R"({"status":"installing","version":"0.1.33"})");
    expect_installer_ran();
}

// Every real release is a Windows installer, which this system cannot start: the shell is given
// back, with its window visible, the hidden indicator still hidden, its service answering on
// its port and the error on record.
TEST_F(UpdateE2E, AWindowsInstallerThatCannotStartGivesTheShellBack) {
    testing::UpdateServer server(std::string(testing::LOOPBACK_NAMES) + ",DNS:" + UPDATE_HOST, 443);
    serve_installer(server, "installer.exe", testing::installer_bytes(4096));
    Shell shell(display_, QUORVANE_UPDATE_E2E_STAGE);
    start_until_ready(shell, server);
    const std::string started = " appen startade (version 0.1.32, port 5180)\n";
    ASSERT_NE(testing::read_file(shell.data_dir() / "app.log").find(started), std::string::npos)
        << testing::read_file(shell.data_dir() / "app.log");
    const int stopped = service_pid(shell);
    ASSERT_GT(stopped, 0) << shell.output();
    // Built by now, and hidden while control is not active.
    ASSERT_FALSE(shell.find_window("Quorvane AI", 0ms)) << "the indicator is shown";

    const auto state_file = shell.data_dir() / "update-state.json";
    const std::string error_record =
        R"json({"error":"Exec format error (os error 8)","status":"error","version":"0.1.33"})json";
    testing::write_file(shell.data_dir() / "update-apply.json", "");
    ASSERT_TRUE(eventually([&] { return testing::read_file(state_file) == error_record; }, 20s))
        << testing::read_file(state_file) << "\n"
        << shell.output();

    EXPECT_FALSE(shell.wait(0ms)) << "the shell ended";
    EXPECT_TRUE(process_gone(stopped));
    EXPECT_TRUE(shell.find_window("Quorvane.AI", 10s)) << "the main window stayed hidden";
    // Only what the installation hid is shown again.
    EXPECT_FALSE(shell.find_window("Quorvane AI", 2s)) << "the hidden indicator was shown";
    int restarted = -1;
    EXPECT_TRUE(eventually(
        [&] {
            restarted = service_pid(shell);
            if (restarted <= 0 || restarted == stopped) return false;
            const auto reply = platform::loopback_exchange(
                5180, "GET /api/version HTTP/1.0\r\nHost: 127.0.0.1:5180\r\n\r\n");
            return reply && reply->find("\"quorvane-agent\"") != std::string::npos;
        },
        15s))
        << "no service answers on 5180 again; " << shell.output();
    const json installed =
        json::parse(testing::read_file(shell.data_dir() / "update-installed.json"));
    EXPECT_EQ(installed.at("to"), "0.1.33");
    EXPECT_EQ(testing::read_file(state_file), error_record);
    // Only the start's line: the shell went on without an exit.
    EXPECT_EQ(testing::read_file(shell.data_dir() / "app.log").find("avslut"), std::string::npos);
}

TEST_F(UpdateE2E, APendingUpdateIsInstalledWhenTheWindowIsClosed) {
    testing::UpdateServer server(std::string(testing::LOOPBACK_NAMES) + ",DNS:" + UPDATE_HOST, 443);
    serve_release(server);
    Shell shell(display_, QUORVANE_UPDATE_E2E_STAGE);
    start_until_ready(shell, server);
    const int service = service_pid(shell);
    ASSERT_GT(service, 0) << shell.output();

    shell.close_window("Quorvane.AI");
    auto status = shell.wait(20s);
    ASSERT_TRUE(status) << shell.output();
    EXPECT_EQ(status->value, 0u);
    EXPECT_TRUE(process_gone(service));
    const std::string log = testing::read_file(shell.data_dir() / "app.log");
    EXPECT_NE(log.find(" avslut begärt (kod None)"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(" appen avslutas\n")) << log;
    EXPECT_EQ(testing::read_file(shell.data_dir() / "update-state.json"),
              R"({"status":"installing","version":"0.1.33"})");
    expect_installer_ran();
}

}  // namespace
}  // namespace quorvane::e2e
