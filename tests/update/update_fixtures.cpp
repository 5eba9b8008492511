/*
 * Implements the test helpers: running external programs, making throwaway certificates with
 * openssl, starting the Node.js update server, and making minisign keys and signatures. spawn
 * forks and execs a program with stdin on /dev/null. run_program waits for its exit code, while
 * UpdateServer keeps the child running and reads its two ports from a pipe. The server is given
 * the paths of routes.json and requests.jsonl in the temporary folder, and set_routes and requests
 * work only through those two files.
 */
#include "update/update_fixtures.h"

#include "support/scoped.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "update/base64.h"

namespace quorvane::testing {
namespace {

pid_t spawn(const std::vector<std::string>& args, int stdout_fd) {
    // Built before the fork; the pointers refer to the strings in args, and execvp needs the array
    // ended by nullptr.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(stdout_fd >= 0 ? stdout_fd : null_fd, 1);
        // When stdout goes to a pipe, stderr stays inherited; only when output is discarded does
        // stderr go to /dev/null too.
        if (stdout_fd < 0) ::dup2(null_fd, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // In the parent, -1 means the fork failed. If execvp fails, the child exits with 127, which
    // run_program returns like any other exit code.
    return pid;
}

}  // namespace

int run_program(const std::vector<std::string>& args) {
    pid_t pid = spawn(args, -1);
    if (pid < 0) return -1;
    int status = 0;
    // The wait is retried only on EINTR. Any other wait error, or a child ended by a signal, gives
    // -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const std::filesystem::path& path) {
    return read_file(path);
}

void write_text(const std::filesystem::path& path, std::string_view text) {
    write_file(path, text);
}

std::string installer_bytes(std::size_t n) {
    std::mt19937 random(7);
    std::string out(n, '\0');
    // Seed 7 gives the same bytes on every run. Each byte is the low 8 bits of a 32-bit draw, and
    // the result is n + 2 bytes long.
    for (auto& c : out) c = static_cast<char>(random());
    return "MZ" + out;
}

TestCertificates make_test_certificates(const std::filesystem::path& folder,
                                        const std::string& names) {
    TestCertificates certs{folder / "ca.pem", folder / "server.key", folder / "server.pem"};
    auto ca_key = (folder / "ca.key").string();
    auto csr = (folder / "server.csr").string();
    auto ext = folder / "server.ext";
    write_text(ext, "subjectAltName=" + names +
                        "\nbasicConstraints=CA:FALSE\n"
                        "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    // There are three openssl steps: a self-signed CA, a server key and request for CN localhost,
    // and the server certificate signed by the CA with the names and usages from server.ext.
    int rc = run_program({"openssl",
                          "req",
                          "-x509",
                          "-newkey",
                          "ec",
                          "-pkeyopt",
                          "ec_paramgen_curve:prime256v1",
                          "-nodes",
                          "-keyout",
                          ca_key,
                          "-out",
                          certs.ca_cert.string(),
                          "-days",
                          "2",
                          "-subj",
                          "/CN=Quorvane Test CA",
                          "-addext",
                          "basicConstraints=critical,CA:TRUE",
                          "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"});
    // Exit codes are OR-ed into rc, so every step runs and any non-zero exit causes the throw
    // afterwards.
    rc |= run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       certs.server_key.string(), "-out", csr, "-subj", "/CN=localhost"});
    rc |= run_program({"openssl", "x509", "-req", "-in", csr, "-CA", certs.ca_cert.string(),
                       "-CAkey", ca_key, "-set_serial", "1", "-days", "2", "-out",
                       certs.server_cert.string(), "-extfile", ext.string()});
    if (rc != 0) throw std::runtime_error("openssl failed to make the test certificates");
    return certs;
}

UpdateServer::UpdateServer(const std::string& names, int port)
    : certs_(make_test_certificates(temp_.path(), names)) {
    set_routes(nlohmann::json::object());
    int fds[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program. The write end still reaches the
    // child's stdout through dup2, which does not copy the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = spawn({"node", QUORVANE_SOURCE_DIR "/tests/update/fixtures/update_server.mjs",
                  certs_.server_key.string(), certs_.server_cert.string(),
                  (temp_.path() / "routes.json").string(),
                  (temp_.path() / "requests.jsonl").string(), std::to_string(port)},
                 fds[1]);
    ::close(fds[1]);
    // The parent has closed its write end, so read returns 0 once the server exits or closes
    // stdout, and the loop ends instead of blocking.
    std::string line;
    pollfd pfd{fds[0], POLLIN, 0};
    // Reads until a line end arrives. Each poll waits up to 15 s, and a timeout or error ends the
    // loop with whatever text has been read.
    while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 15000) > 0) {
        char buffer[64];
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    std::istringstream ports(line);
    // The line is expected to hold the HTTPS port and then the plain-HTTP port; a missing or
    // malformed value leaves 0.
    ports >> port_ >> plain_port_;
    // A destructor does not run when its constructor throws, so the child is killed and reaped
    // here.
    if (port_ <= 0 || plain_port_ <= 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the update server did not start");
    }
}

UpdateServer::~UpdateServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

std::string UpdateServer::base_url() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

std::string UpdateServer::plain_base_url() const {
    return "http://127.0.0.1:" + std::to_string(plain_port_);
}

void UpdateServer::set_routes(const nlohmann::json& routes) {
    // Replaced whole, so the server never reads half a file.
    auto temp = temp_.path() / "routes.json.tmp";
    write_text(temp, routes.dump());
    std::filesystem::rename(temp, temp_.path() / "routes.json");
}

std::vector<nlohmann::json> UpdateServer::requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_text(temp_.path() / "requests.jsonl"));
    // Each line holds one JSON object. Empty lines are skipped, and a malformed line makes parse
    // throw.
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

MinisignKeys::MinisignKeys(const std::filesystem::path& folder, const std::string& name)
    : pub_(folder / (name + ".pub")), sec_(folder / (name + ".key")) {
    // Any non-zero exit throws, including 127 when minisign cannot be started.
    if (run_program({"minisign", "-G", "-W", "-p", pub_.string(), "-s", sec_.string()}) != 0) {
        throw std::runtime_error("minisign -G failed");
    }
}

std::string MinisignKeys::pubkey_b64() const {
    return encode_base64(read_text(pub_));
}

std::string MinisignKeys::sign(const std::filesystem::path& file,
                               const std::string& trusted_comment, bool legacy) const {
    auto sig = file.string() + ".minisig";
    std::vector<std::string> args{"minisign",    "-S", "-s", sec_.string(), "-m",
                                  file.string(), "-x", sig,  "-t",          trusted_comment};
    // -l goes right after -S, so the option pairs that follow stay together.
    if (legacy) args.insert(args.begin() + 2, "-l");
    if (run_program(args) != 0) throw std::runtime_error("minisign -S failed");
    // The signature is written next to the file as file.minisig, and the base64 of that whole file
    // is returned.
    return encode_base64(read_text(sig));
}

}  // namespace quorvane::testing
