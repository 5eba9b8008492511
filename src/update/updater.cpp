/*
 * Builds and runs the exchange with the update server. UpdaterBuilder parses each configured
 * endpoint in its constructor and keeps the first parse failure or non-https scheme as an error
 * that build() reports, unless endpoints() replaces the list first; header() gathers validated
 * extra headers. build() copies the builder's state into an Updater, whose check() tries each
 * endpoint in order and settles on the first that answers with a 2xx status. The description it
 * returns carries the URL, signature, headers and config, so download_update() can fetch and
 * verify the installer without an Updater.
 */
#include "update/updater.h"

#include <new>

#include "update/minisign.h"
#include "update/release.h"

namespace quorvane {
namespace {

// Shared by the constructor and endpoints(), so both report a non-https endpoint with the same
// text.
constexpr std::string_view INSECURE_ENDPOINT =
    "The configured updater endpoint must use a secure protocol like `https`.";

// RFC 7230 token characters: ASCII letters, digits and the listed punctuation; a byte of 0x80 or
// above matches neither the ranges nor the list, so it fails.
bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// ASCII-only case folding, which is enough for header names: "accept" equals "Accept", while
// non-ASCII bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Matching is case-insensitive, so a header named "ACCEPT" counts as an existing Accept header.
bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
    for (const auto& header : headers) {
        if (iequals(header.name, name)) return true;
    }
    return false;
}

// An empty configured user agent falls back to the fixed prefix followed by the running version's
// text.
std::string user_agent(const ExchangeOptions& options, const SemVer& current_version) {
    return options.user_agent.empty() ? "quorvane-ai-updater/" + to_string(current_version)
                                      : options.user_agent;
}

// A caller's own Accept header, in any letter case, is kept in place of the default, so an Accept
// set through header() overrides "application/json" on the check.
HttpGet make_request(std::string url, std::vector<HttpHeader> headers, std::string_view accept,
                     const ExchangeOptions& options, const SemVer& current_version) {
    if (!has_header(headers, "Accept")) {
        headers.push_back({"Accept", std::string(accept)});
    }
    HttpGet request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.user_agent = user_agent(options, current_version);
    request.ca_bundle = options.ca_bundle;
    request.stall_limit = options.stall_limit;
    return request;
}

// 204 counts as success here; check() treats it separately as "no update".
bool is_success(long status) {
    return status >= 200 && status <= 299;
}

}  // namespace

// An empty name is rejected; "X-Token" passes, while "X Token" fails on the space.
bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!is_tchar(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Tab is the only control byte allowed, so CR and LF cannot end the header line early; bytes of
// 0x80 and above pass, and an empty value is valid.
bool is_valid_header_value(std::string_view value) {
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (b == '\t') continue;
        if (b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

// Each value is percent-encoded before substitution, so a target containing a space becomes "%20",
// while a version such as "1.0.0-beta.1+b2" stays unchanged because '-', '.' and '+' are kept.
std::string request_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                        const SemVer& current_version) {
    auto version = percent_encode(to_string(current_version));
    auto encoded_target = percent_encode(target);
    auto encoded_arch = percent_encode(arch);
    const Placeholder placeholders[] = {
        {"target", encoded_target}, {"arch", encoded_arch}, {"current_version", version}};
    return replace_placeholders(endpoint, placeholders);
}

UpdaterBuilder::UpdaterBuilder(SemVer current_version, UpdaterConfig config,
                               ExchangeOptions options)
    : current_version_(std::move(current_version)),
      config_(std::move(config)),
      options_(std::move(options)) {
    // Parsing stops at the first bad endpoint; endpoints parsed before it remain in endpoints_,
    // but build() fails on config_error_ regardless.
    for (const auto& text : config_.endpoints) {
        auto url = parse_url(text);
        if (!url) {
            config_error_ = url.error();
            break;
        }
        if (url->scheme != "https") {
            config_error_ = std::string(INSECURE_ENDPOINT);
            break;
        }
        endpoints_.push_back(std::move(*url));
    }
}

// All or nothing: one non-https URL rejects the whole list and leaves the previous list and error
// untouched. Success clears the constructor's error; an empty list is accepted here but build()
// rejects it.
Result<void> UpdaterBuilder::endpoints(std::vector<Url> urls) {
    for (const auto& url : urls) {
        if (url.scheme != "https") {
            return make_error(std::string(INSECURE_ENDPOINT));
        }
    }
    endpoints_ = std::move(urls);
    config_error_.reset();
    return {};
}

Result<void> UpdaterBuilder::header(std::string_view name, std::string_view value) {
    if (!is_valid_header_name(name)) {
        return make_error("invalid HTTP header name");
    }
    if (!is_valid_header_value(value)) {
        return make_error("failed to parse header value");
    }
    // A header set again replaces the earlier value.
    for (auto it = headers_.begin(); it != headers_.end();) {
        // erase() returns the next element, so consecutive duplicates are not skipped; every
        // earlier case-insensitive match is removed and the new header goes last.
        it = iequals(it->name, name) ? headers_.erase(it) : it + 1;
    }
    headers_.push_back({std::string(name), std::string(value)});
    return {};
}

// The configuration error is reported before the empty-list check. Members are copied, so the
// builder stays usable for further builds.
Result<Updater> UpdaterBuilder::build() const {
    if (config_error_) {
        return make_error(*config_error_);
    }
    if (endpoints_.empty()) {
        return make_error("Updater does not have any endpoints set.");
    }
    Updater updater;
    updater.current_version_ = current_version_;
    updater.config_ = config_;
    updater.options_ = options_;
    updater.endpoints_ = endpoints_;
    updater.headers_ = headers_;
    return updater;
}

Result<std::optional<UpdateDescription>> Updater::check() const {
    using CheckResult = Result<std::optional<UpdateDescription>>;
    // Holds the reason from the most recent endpoint that failed before any 2xx answer, and
    // becomes the result once every endpoint has failed.
    std::string last_error = "Could not fetch a valid release JSON from the remote";
    for (const auto& endpoint : endpoints_) {
        auto url = request_url(endpoint.text, options_.target, options_.arch, current_version_);
        auto request = make_request(url, headers_, "application/json", options_, current_version_);
        std::string body;
        bool too_large = false;
        HttpSink sink;
        // Returning false skips the body for non-2xx and 204 answers, and for an announced length
        // above the cap, e.g. a Content-Length of 16 MiB + 1 under the default cap.
        sink.on_response = [&](long status, std::optional<std::uint64_t> length) {
            if (!is_success(status) || status == 204) {
                return false;  // the body is not read
            }
            if (length && *length > options_.max_release_bytes) {
                too_large = true;
                return false;
            }
            return true;
        };
        // Enforces the cap when no length was announced or the announced length was too small: the
        // chunk that would push the body past max_release_bytes stops the transfer.
        sink.on_chunk = [&](std::span<const std::uint8_t> chunk) {
            if (body.size() + chunk.size() > options_.max_release_bytes) {
                too_large = true;
                return false;
            }
            body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return true;
        };
        HttpOutcome outcome = http_get(request, sink);
        // No response at all: record the send failure and try the next endpoint.
        if (outcome.status == 0) {
            last_error = "error sending request for url (" + url + ")";
            continue;
        }
        // A non-2xx status replaces any earlier send error with the generic message and moves on.
        if (!is_success(outcome.status)) {
            last_error = "Could not fetch a valid release JSON from the remote";
            continue;
        }
        // Checked before the size and read errors, since the sink refused the 204 body on purpose.
        if (outcome.status == 204) {
            return CheckResult(std::nullopt);
        }
        // Reported ahead of outcome.error, so the size message takes precedence when the sink
        // stopped the transfer.
        if (too_large) {
            return make_error("the release JSON from the remote is larger than " +
                              std::to_string(options_.max_release_bytes) + " bytes");
        }
        if (outcome.error) {
            return make_error("error reading the response body from url (" + url +
                              "): " + *outcome.error);
        }
        // From here on, a 2xx endpoint decides the result; a bad document or a missing platform
        // fails immediately without trying later endpoints.
        auto release = parse_release_document(body);
        if (!release) {
            return make_error(release.error());
        }
        // An equal or older release means no update, e.g. a release version equal to the running
        // version.
        if (compare_versions(release->version, current_version_) <= 0) {
            return CheckResult(std::nullopt);
        }
        auto entry = choose_platform(
            *release, platform_keys(options_.target, options_.arch,
                                    options_.installer_kind
                                        ? std::optional<std::string_view>(*options_.installer_kind)
                                        : std::nullopt));
        if (!entry) {
            return make_error(entry.error());
        }
        // Headers and config travel with the description so the download can repeat the exact
        // request context on its own.
        UpdateDescription update;
        update.version = release->version_text;
        update.notes = release->notes;
        update.pub_date = release->pub_date;
        update.url = entry->url;
        update.signature = entry->signature;
        update.current_version = current_version_;
        update.headers = headers_;
        update.config = config_;
        return CheckResult(std::move(update));
    }
    return make_error(last_error);
}

Result<std::vector<std::uint8_t>> Updater::download(const UpdateDescription& update,
                                                    const ChunkCallback& on_chunk) const {
    return download_update(update, options_, on_chunk);
}

Result<std::vector<std::uint8_t>> download_update(const UpdateDescription& update,
                                                  const ExchangeOptions& options,
                                                  const ChunkCallback& on_chunk) {
    auto request = make_request(update.url, update.headers, "application/octet-stream", options,
                                update.current_version);
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> total;
    std::optional<std::string> failure;
    long final_status = 0;
    HttpSink sink;
    // The status is recorded before the check, and only a 2xx response lets the body through.
    sink.on_response = [&](long status, std::optional<std::uint64_t> length) {
        final_status = status;
        if (!is_success(status)) {
            return false;
        }
        total = length;
        // An announced length above the installer cap fails before any byte is stored.
        if (length && *length > options.max_installer_bytes) {
            failure = "the installer is larger than " +
                      std::to_string(options.max_installer_bytes) + " bytes";
            return false;
        }
        if (length) {
            // One allocation up front; an announced length that cannot be had is not fatal.
            try {
                bytes.reserve(static_cast<std::size_t>(*length));
            } catch (const std::exception&) {
            }
        }
        return true;
    };
    // Checked per chunk as well, for responses without a length; the progress callback runs before
    // the append and gets nullopt as the total when no length was announced.
    sink.on_chunk = [&](std::span<const std::uint8_t> chunk) {
        if (bytes.size() + chunk.size() > options.max_installer_bytes) {
            failure = "the installer is larger than " +
                      std::to_string(options.max_installer_bytes) + " bytes";
            return false;
        }
        if (on_chunk) {
            on_chunk(chunk.size(), total);
        }
        // A failed allocation becomes an error message instead of an exception escaping the
        // transfer.
        try {
            bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        } catch (const std::bad_alloc&) {
            failure = "out of memory while receiving the installer";
            return false;
        }
        return true;
    };
    HttpOutcome outcome = http_get(request, sink);
    // Checks run in this order: send failure, status, the sink's own failure, read error, any
    // other stop, and finally the signature.
    if (outcome.status == 0) {
        return make_error("error sending request for url (" + update.url + ")");
    }
    // The message carries the numeric status and its reason phrase, e.g. 404 followed by its
    // phrase.
    if (!is_success(outcome.status)) {
        return make_error(
            "`Download request failed with status: " + std::to_string(outcome.status) + " " +
            std::string(reason_phrase(outcome.status)) + "`");
    }
    if (failure) {
        return make_error(*failure);
    }
    if (outcome.error) {
        return make_error("error reading the response body from url (" + update.url +
                          "): " + *outcome.error);
    }
    if (outcome.stopped_by_sink) {
        return make_error("the download was stopped");
    }
    // The whole payload is verified against the configured public key and the release version
    // before any bytes are returned; a mismatch yields only the error.
    auto verified = verify_signature(bytes, update.signature, update.config.pubkey, update.version);
    if (!verified) {
        return make_error(verified.error());
    }
    return bytes;
}

}  // namespace quorvane
