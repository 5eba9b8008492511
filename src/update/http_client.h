#pragma once

// One HTTPS GET through libcurl, the body handed over chunk by chunk. TLS peer and host
// verification are always on; only HTTPS is spoken, also across redirects.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpGet {
    std::string url;
    std::vector<HttpHeader> headers;
    std::string user_agent;
    // A CA bundle to trust instead of the system's trust store (tests use their own CA).
    std::optional<std::filesystem::path> ca_bundle;
    // The transfer is abandoned when nothing (no header line, no body byte) arrives for this
    // long, measured from the start.
    std::chrono::seconds stall_limit{300};
};

struct HttpSink {
    // The final response's status and its announced length, once, before any chunk (also
    // for a response without a body). Returning false ends the transfer.
    std::function<bool(long status, std::optional<std::uint64_t> content_length)> on_response;
    // Every chunk of the final response's body, in order. Returning false ends the transfer.
    std::function<bool(std::span<const std::uint8_t> chunk)> on_chunk;
};

struct HttpOutcome {
    long status = 0;                   // 0 when no response came
    bool stopped_by_sink = false;      // a sink callback returned false
    std::optional<std::string> error;  // the HTTP client's message when the transfer failed
};

HttpOutcome http_get(const HttpGet& request, const HttpSink& sink);

// The Content-Length rule: visible ASCII, an optional "+", then only digits that fit 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The standard reason phrase of a status code, "<unknown status code>" for any other.
std::string_view reason_phrase(long status);

}  // namespace quorvane
