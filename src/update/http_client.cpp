/*
 * Performs one HTTPS GET through libcurl's easy interface and streams the answer into an HttpSink.
 * Three callbacks share one Transfer: on_header tracks each response's status, Location and
 * Content-Length and starts over at every status line; on_body reports the final response once and
 * then forwards the chunks; on_progress aborts a transfer that has stalled. http_get sets up the
 * handle, runs it and merges the callback state with curl's result into an HttpOutcome.
 */
#include "update/http_client.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>

namespace quorvane {
namespace {

// These owners free the easy handle and the header list with libcurl's own functions on every
// return path.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII case-insensitive comparison for header names, so "Content-Length" matches
// "content-length"; strings of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Leading spaces and tabs are removed, and so are trailing CR and LF, because header lines arrive
// with their line ending: " 1234" followed by CR LF becomes "1234".
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// State of one transfer, reached from libcurl's C callbacks. Nothing thrown may leave them.
struct Transfer {
    CURL* easy = nullptr;
    const HttpSink* sink = nullptr;
    std::optional<std::uint64_t> content_length;
    // Only the first Content-Length line of a response is used; later ones are ignored until the
    // next status line.
    bool content_length_seen = false;
    // response_reported lets on_response run at most once; stopped records that the sink refused
    // or that a callback threw.
    bool response_reported = false;
    bool stopped = false;
    long reported_status = 0;
    // The response whose header lines came last: a redirect that is being followed, or not.
    long header_status = 0;
    bool header_location = false;
    // Stall watch: the last time a header line or body bytes came in.
    std::chrono::seconds stall_limit{300};
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    curl_off_t last_received = 0;
    bool stalled = false;

    void saw_activity() { last_activity = std::chrono::steady_clock::now(); }

    // On the first call this reads the status libcurl holds for the current response and asks the
    // sink once; every later call only repeats whether the transfer may go on.
    bool report_response() {
        if (response_reported) {
            return !stopped;
        }
        response_reported = true;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reported_status);
        if (sink->on_response && !sink->on_response(reported_status, content_length)) {
            stopped = true;
        }
        return !stopped;
    }
};

// The code of a status line "HTTP/<version> <code> <reason>", 0 when there is none.
long parse_status(std::string_view line) {
    // Example: "HTTP/1.1 404 Not Found" gives 404 and "HTTP/2 200" gives 200. For "HTTP/1.1 20"
    // followed by CR LF the three characters are 2, 0 and CR, which from_chars does not consume
    // fully, so the result is 0.
    auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    auto code = line.substr(space + 1, 3);
    long status = 0;
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    return ec == std::errc() && end == code.data() + code.size() ? status : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // Header lines count as activity for the stall watch, just as body bytes do.
    transfer->saw_activity();
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response (an interim one or a redirect came before): start over.
        transfer->content_length.reset();
        transfer->content_length_seen = false;
        transfer->header_status = parse_status(line);
        transfer->header_location = false;
        // Returning the full length tells libcurl the line was taken; any other count aborts the
        // transfer.
        return size * count;
    }
    auto colon = line.find(':');
    // Any Location line in the current response sets the flag; http_get combines it with a 3xx
    // status to recognise an unfinished redirect.
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), "location")) {
        transfer->header_location = true;
    }
    if (colon != std::string_view::npos && !transfer->content_length_seen &&
        iequals(line.substr(0, colon), "content-length")) {
        transfer->content_length_seen = true;
        transfer->content_length = parse_content_length(trim_ows(line.substr(colon + 1)));
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    try {
        if (!transfer->report_response()) {
            // CURL_WRITEFUNC_ERROR makes curl_easy_perform end with a write error, and stopped
            // keeps that error out of outcome.error.
            return CURL_WRITEFUNC_ERROR;
        }
        if (transfer->sink->on_chunk &&
            !transfer->sink->on_chunk({reinterpret_cast<const std::uint8_t*>(data), n})) {
            transfer->stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (...) {
        transfer->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// Called by libcurl about once a second while idle: ends a transfer on which nothing came in
// for the stall limit.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    // A change in the received byte count counts as activity. Example: with a 300 s limit and the
    // count stuck at 5000 since t = 10 s, the first call at or after t = 310 s returns 1, and
    // libcurl aborts the transfer.
    if (received != transfer->last_received) {
        transfer->last_received = received;
        transfer->last_activity = now;
        return 0;
    }
    if (now - transfer->last_activity >= transfer->stall_limit) {
        transfer->stalled = true;
        return 1;
    }
    return 0;
}

}  // namespace

// Accepts only printable ASCII and tab, then one optional leading '+', then digits that fit in
// uint64: "+42" gives 42, while "", "+", "-1", "12 34" and anything above 2^64 - 1 give nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (!((b >= 0x20 && b < 0x7F) || b == '\t')) {
            return std::nullopt;
        }
    }
    // from_chars does not accept '+', so it is removed first.
    if (value.starts_with('+')) {
        value.remove_prefix(1);
    }
    if (value.empty()) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size()) {
        return std::nullopt;
    }
    return number;
}

HttpOutcome http_get(const HttpGet& request, const HttpSink& sink) {
    ensure_curl();
    HttpOutcome outcome;
    EasyHandle easy(curl_easy_init());
    if (!easy) {
        outcome.error = "failed to create an HTTP client";
        return outcome;
    }
    Slist headers;
    for (const auto& header : request.headers) {
        // curl_slist_append returns the head of the list, which stays the same pointer once the
        // list is non-empty. The old pointer is therefore released before reset, so that reset
        // does not free the list it just extended; on failure the old list is still owned by
        // headers and is freed on return.
        auto line = header.name + ": " + header.value;
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) {
            outcome.error = "out of memory";
            return outcome;
        }
        headers.release();
        headers.reset(next);
    }
    Transfer transfer;
    transfer.easy = easy.get();
    transfer.sink = &sink;
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Only HTTPS is allowed, both for the first request and for each of up to 10 redirects.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.ca_bundle) {
        // In place of the system's trust store, not beside it: no CA directory either.
        curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_bundle->c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
    transfer.stall_limit = request.stall_limit;
    // Progress has to be enabled for the xferinfo callback to run at all, and that callback is
    // what ends a stalled transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    // This is the code of the last response curl received; after a failed redirect hop it is the
    // redirect's own code.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A transfer that fails while following a redirect (the next hop unreachable, refused,
    // too many hops) has no response: the redirect was not the answer.
    bool failed_hop = code != CURLE_OK && !transfer.response_reported &&
                      transfer.header_status >= 300 && transfer.header_status <= 399 &&
                      transfer.header_location;
    // Example: a 302 with Location, whose next host then refuses the connection, ends with code !=
    // CURLE_OK, no body and header_status 302, so the outcome carries status 0 rather than 302; a
    // 304 without Location keeps its status.
    if (failed_hop) {
        status = 0;
    }
    outcome.status = transfer.response_reported ? transfer.reported_status : status;
    // Bodiless responses such as 204 never reach on_body, so the sink hears on_response here; a
    // refusal at this point only sets stopped_by_sink.
    if (code == CURLE_OK && !transfer.response_reported && status != 0) {
        transfer.report_response();  // a response without a body
    }
    outcome.stopped_by_sink = transfer.stopped;
    // A stall is tested first because its abort is a curl error while stopped is still false.
    // Otherwise the message is curl's detailed error text, or its generic text when the buffer
    // stayed empty; a stop by the sink leaves error empty.
    if (transfer.stalled) {
        outcome.error =
            "no data received for " + std::to_string(request.stall_limit.count()) + " s";
    } else if (code != CURLE_OK && !transfer.stopped) {
        outcome.error = error_buffer[0] != '\0' ? std::string(error_buffer)
                                                : std::string(curl_easy_strerror(code));
    }
    return outcome;
}

// Gives the standard reason phrase for each listed code; any other code, 306 or 419 for example,
// gives "<unknown status code>".
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

}  // namespace quorvane
