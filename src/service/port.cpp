/*
 * Decides which loopback port the local service uses and keeps that choice for the pages.
 * choose_port keeps the default port when it is free or when the service already there reports the
 * same build; otherwise it warns and takes the first free fallback port. The probe sends a fixed
 * version request through loopback_exchange, and build_from_version_reply pulls the build out of
 * the JSON body. The chosen port is stored once in SERVICE_PORT, which service_port and
 * publish_port read.
 */
#include "service/port.h"

#include <atomic>
#include <iostream>

#include "platform/tcp.h"
#include "service/text.h"

namespace quorvane {

namespace {

// SERVICE_PORT; 0 means unset, since no service listens on port 0.
std::atomic<std::uint16_t> SERVICE_PORT{0};

// HTTP/1.0 makes the peer close after its reply, which is when loopback_exchange stops reading.
constexpr std::string_view VERSION_REQUEST = "GET /api/version HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::string_view HEADER_END = "\r\n\r\n";

}  // namespace

platform::ExchangeLimits version_probe_limits() {
    platform::ExchangeLimits limits;
    limits.connect_timeout = std::chrono::milliseconds(800);
    limits.receive_timeout = std::chrono::milliseconds(1500);
    // A real version reply comes at once; an occupant that drips bytes must not hold the
    // frozen start for long.
    limits.reply_timeout = std::chrono::seconds(5);
    // Far above any real version reply; a peer that streams without end is cut off here.
    limits.max_reply_bytes = 1024 * 1024;
    return limits;
}

// The exchange succeeds only while the value is still 0: setting 5181 and then 5180 leaves 5181,
// and setting 0 leaves it unset.
void set_service_port(std::uint16_t port) {
    std::uint16_t unset = 0;
    SERVICE_PORT.compare_exchange_strong(unset, port);
}

std::uint16_t service_port() {
    const std::uint16_t port = SERVICE_PORT.load();
    return port == 0 ? DEFAULT_PORT : port;
}

void publish_port(platform::Webview& webview, platform::PageLoad) {
    webview.eval("window.__QUORVANE_PORT__ = " + std::to_string(service_port()) + ";");
}

bool port_is_free(std::uint16_t port) {
    return platform::loopback_port_is_free(port);
}

// A reply that is not valid UTF-8 becomes empty text, finds no header end and yields absent.
std::optional<std::string> build_from_version_reply(std::string_view reply) {
    const std::string_view text = is_valid_utf8(reply) ? reply : std::string_view{};
    const std::size_t separator = text.find(HEADER_END);
    if (separator == std::string_view::npos) return std::nullopt;
    std::string_view body = text.substr(separator + HEADER_END.size());
    // Anything after a second blank-line separator is dropped before the JSON is parsed.
    body = body.substr(0, body.find(HEADER_END));

    const auto value = parse_json_text(trim_unicode_whitespace(body));
    if (!value || !value->is_object()) return std::nullopt;
    const auto app = value->find("app");
    // Any other app value, or a non-string one, makes the occupant count as foreign.
    if (app == value->end() || !app->is_string() || app->get<std::string>() != "quorvane-agent") {
        return std::nullopt;
    }
    const auto build = value->find("build");
    if (build == value->end() || !build->is_string()) return std::nullopt;
    return build->get<std::string>();
}

std::optional<std::string> probe_service(std::uint16_t port,
                                         const platform::ExchangeLimits& limits) {
    const auto reply = platform::loopback_exchange(port, VERSION_REQUEST, limits);
    if (!reply) return std::nullopt;
    return build_from_version_reply(*reply);
}

// Absent gives None; a build abc gives Some("abc").
std::string describe_build_id(const std::optional<std::string>& build) {
    if (!build) return "None";
    return "Some(\"" + escape_debug(*build) + "\")";
}

// Free default port: run own there. Occupied by the same build: reuse it, run_own false. Otherwise
// warn and take the first free fallback port.
PortChoice choose_port(const std::optional<std::string>& own_build,
                       const PortChoiceOptions& options) {
    const std::uint16_t default_port = options.default_port;
    if (port_is_free(default_port)) return {default_port, true};

    const auto their_build = probe_service(default_port);
    // Both builds must be present; two absent builds do not count as the same service.
    if (their_build && own_build && *their_build == *own_build) return {default_port, false};

    std::ostream& errors = options.error_stream != nullptr ? *options.error_stream : std::cerr;
    const std::string line =
        "En annan Quorvane-tjänst kör på port " + std::to_string(default_port) + " (build " +
        describe_build_id(their_build) + ", appen är " + describe_build_id(own_build) +
        ") – startar en egen på en ledig port.\n";
    errors.write(line.data(), static_cast<std::streamsize>(line.size()));
    errors.flush();
    // Clears the error bits the write may have set, so the caller's stream stays usable.
    errors.clear();  // a stream that cannot be written to is not an error here

    for (const std::uint16_t port : FALLBACK_PORTS) {
        if (port_is_free(port)) return {port, true};
    }
    // With every fallback port taken, the default port is returned without an own service.
    return {default_port, false};
}

}  // namespace quorvane
