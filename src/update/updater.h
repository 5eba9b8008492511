#pragma once

// The shell's exchange with the update server: a builder that validates the endpoint and the
// extra headers, the check for a newer release, and the download with its signature check.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "update/http_client.h"
#include "update/semver.h"
#include "update/url.h"

namespace quorvane {

// The updater part of the application configuration.
struct UpdaterConfig {
    std::vector<std::string> endpoints;  // each with {{target}}, {{arch}}, {{current_version}}
    std::string pubkey;                  // base64 of a minisign public-key file
    std::string install_mode = "passive";
    std::vector<std::string> installer_args;
};

// How the exchange runs on this machine; the defaults are the shipped ones.
struct ExchangeOptions {
    std::string target = "windows";
    std::string arch = "x86_64";
    std::optional<std::string> installer_kind = "nsis";
    // Empty: "quorvane-ai-updater/<running version>".
    std::string user_agent;
    // Trust this CA bundle instead of the system's store (tests).
    std::optional<std::filesystem::path> ca_bundle;
    // Abandon a transfer when no byte arrives for this long.
    std::chrono::seconds stall_limit{300};
    std::uint64_t max_release_bytes = 16ULL << 20;
    std::uint64_t max_installer_bytes = 2ULL << 30;
};

// What a successful check found; the pending update keeps it until installation.
struct UpdateDescription {
    std::string version;  // without leading "v"
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // RFC 3339 text
    std::string url;
    std::string signature;
    SemVer current_version;
    std::vector<HttpHeader> headers;  // the extra request headers of the check
    UpdaterConfig config;
};

// Called for every chunk of the installer, before it is appended.
using ChunkCallback =
    std::function<void(std::size_t chunk_len, std::optional<std::uint64_t> total)>;

// RFC 7230 token.
bool is_valid_header_name(std::string_view name);
// RFC 7230 field-value: visible ASCII, obs-text, blanks inside; no control characters.
bool is_valid_header_value(std::string_view value);

// The endpoint with its placeholders replaced for this shell.
std::string request_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                        const SemVer& current_version);

class Updater {
  public:
    // Ok(nullopt) when there is no newer release.
    Result<std::optional<UpdateDescription>> check() const;

    // The installer bytes, after the signature check.
    Result<std::vector<std::uint8_t>> download(const UpdateDescription& update,
                                               const ChunkCallback& on_chunk) const;

    const std::vector<Url>& endpoints() const { return endpoints_; }
    const std::vector<HttpHeader>& headers() const { return headers_; }

  private:
    friend class UpdaterBuilder;
    Updater() = default;

    SemVer current_version_;
    UpdaterConfig config_;
    ExchangeOptions options_;
    std::vector<Url> endpoints_;
    std::vector<HttpHeader> headers_;
};

class UpdaterBuilder {
  public:
    // Starts from the application's updater configuration; its endpoints are parsed here and
    // stand until endpoints() replaces them.
    UpdaterBuilder(SemVer current_version, UpdaterConfig config, ExchangeOptions options = {});

    // Replaces the endpoint list; every endpoint must use https.
    Result<void> endpoints(std::vector<Url> urls);
    Result<void> header(std::string_view name, std::string_view value);
    Result<Updater> build() const;

  private:
    SemVer current_version_;
    UpdaterConfig config_;
    ExchangeOptions options_;
    std::vector<Url> endpoints_;
    std::optional<std::string> config_error_;
    std::vector<HttpHeader> headers_;
};

// The download of `update`, outside any updater (the installation may repeat the check).
Result<std::vector<std::uint8_t>> download_update(const UpdateDescription& update,
                                                  const ExchangeOptions& options,
                                                  const ChunkCallback& on_chunk);

}  // namespace quorvane
