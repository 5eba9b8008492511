/*
 * Copies the application's updater settings into the facility and derives the update server's base
 * from its first endpoint.
 */
#include "update/facility.h"

namespace quorvane {

void configure_updater(UpdaterFacility& facility, const SemVer& current_version,
                       const UpdaterConfig& config, std::vector<std::string> start_arguments) {
    facility.current_version = current_version;
    facility.config = config;
    facility.start_arguments = std::move(start_arguments);
}

std::string update_server_base(const UpdaterConfig& config) {
    if (config.endpoints.empty()) return {};
    const std::string_view endpoint = config.endpoints.front();
    const auto scheme_end = endpoint.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const auto host_end = endpoint.find_first_of("/?#", scheme_end + 3);
    return std::string(endpoint.substr(0, host_end));
}

}  // namespace quorvane
