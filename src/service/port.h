#pragma once

// The service port: the choice at start-up, the probe of a service already running there, the
// once-set SERVICE_PORT and its publication to every page.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/tcp.h"
#include "service/local_service.h"

namespace quorvane {

// SERVICE_PORT: the first call wins, later ones are ignored.
void set_service_port(std::uint16_t port);
// DEFAULT_PORT while unset.
std::uint16_t service_port();

// Page-load hook: evaluates "window.__QUORVANE_PORT__ = <port>;" at the start and end of a load.
void publish_port(platform::Webview& webview, platform::PageLoad event);

bool port_is_free(std::uint16_t port);

// The probe's bounds: 800 ms to connect, 1.5 s for each receive, 5 s and 1 MiB for the reply.
platform::ExchangeLimits version_probe_limits();

// The build id that a quorvane-agent on 127.0.0.1:port reports; absent when nothing answers as
// expected or the answer carries no string build.
std::optional<std::string> probe_service(
    std::uint16_t port = DEFAULT_PORT,
    const platform::ExchangeLimits& limits = version_probe_limits());

// The reply-parsing half of the probe: the raw bytes of the answer to the version request.
std::optional<std::string> build_from_version_reply(std::string_view reply);

// `None`, or `Some("…")` with the text escaped.
std::string describe_build_id(const std::optional<std::string>& build);

struct PortChoice {
    std::uint16_t port = DEFAULT_PORT;
    bool run_own = false;
};

struct PortChoiceOptions {
    std::uint16_t default_port = DEFAULT_PORT;
    std::ostream* error_stream = nullptr;  // std::cerr when null
};

PortChoice choose_port(const std::optional<std::string>& own_build,
                       const PortChoiceOptions& options = {});

}  // namespace quorvane
