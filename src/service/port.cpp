#include "service/port.h"

#include <atomic>
#include <iostream>

#include "platform/tcp.h"

namespace quorvane {

namespace {
// 0 means unset: no service ever listens on port 0.
std::atomic<std::uint16_t> SERVICE_PORT{0};
}  // namespace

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

bool port_is_free(std::uint16_t port) { return platform::loopback_port_is_free(port); }

std::optional<std::string> probe_service(std::uint16_t) { return std::nullopt; }
std::optional<std::string> build_from_version_reply(std::string_view) { return std::nullopt; }
std::string describe_build_id(const std::optional<std::string>&) { return "None"; }

PortChoice choose_port(const std::optional<std::string>&, const PortChoiceOptions& options) {
    return {options.default_port, true};
}

}  // namespace quorvane
