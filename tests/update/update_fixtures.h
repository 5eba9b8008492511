#pragma once

#include "support/scoped.h"

// Real helpers for the update tests and benchmarks: a local HTTPS update server (Node.js) with
// a throwaway CA, and minisign keys and signatures made by the minisign tool.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::testing {

// Runs a program with its arguments, output discarded; returns its exit code (-1 on failure).
int run_program(const std::vector<std::string>& args);

std::string read_text(const std::filesystem::path& path);
// "MZ" and `n` bytes of a fixed pseudo-random sequence: an installer as the server serves it.
std::string installer_bytes(std::size_t n);
void write_text(const std::filesystem::path& path, std::string_view text);

// A private folder removed at the end.
using TempFolder = ScopedTempDir;

inline constexpr const char* LOOPBACK_NAMES = "IP:127.0.0.1,DNS:localhost";

// A CA and a server certificate for the subject alternative names `names` (openssl's
// notation), made with openssl.
struct TestCertificates {
    std::filesystem::path ca_cert;
    std::filesystem::path server_key;
    std::filesystem::path server_cert;
};
TestCertificates make_test_certificates(const std::filesystem::path& folder,
                                        const std::string& names = LOOPBACK_NAMES);

// The scripted update server on an ephemeral port, with its plain-HTTP twin on another;
// stopped (by pid) at the end. Its certificate is issued for `names`.
class UpdateServer {
  public:
    // `names`: the subject names of its certificate; `port`: the HTTPS port, 0 for any.
    explicit UpdateServer(const std::string& names = LOOPBACK_NAMES, int port = 0);
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const;        // "https://127.0.0.1:<port>"
    std::string plain_base_url() const;  // "http://127.0.0.1:<plain port>"
    const std::filesystem::path& ca_cert() const { return certs_.ca_cert; }
    const std::filesystem::path& folder() const { return temp_.path(); }

    void set_routes(const nlohmann::json& routes);
    std::vector<nlohmann::json> requests() const;

  private:
    TempFolder temp_;
    TestCertificates certs_;
    pid_t pid_ = -1;
    int port_ = 0;
    int plain_port_ = 0;
};

// A minisign key pair made with `minisign -G -W`.
class MinisignKeys {
  public:
    explicit MinisignKeys(const std::filesystem::path& folder, const std::string& name = "key");
    // base64 of the public-key file: the form the configuration holds.
    std::string pubkey_b64() const;
    // Signs `file` (`-t comment`, legacy `-l` when asked); returns base64 of the .minisig file.
    std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                     bool legacy = false) const;
    const std::filesystem::path& public_key_file() const { return pub_; }

  private:
    std::filesystem::path pub_;
    std::filesystem::path sec_;
};

}  // namespace quorvane::testing
