/*
 * Gives the service layer fixed answers: stop_service does nothing, strip_verbatim_prefix returns
 * its path unchanged, spawn_service always fails, read_build_id finds no build and no background
 * loops exist; the one-argument setup passes default SetupOptions to the two-argument one, which
 * succeeds without work.
 */
#include "service/local_service.h"
#include "service/service_process.h"
#include "service/setup.h"
#include "service/watchdog.h"

namespace quorvane {
void stop_service(LocalService&, unsigned, std::chrono::milliseconds) {}
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path) { return path; }
Result<ServiceChild> spawn_service(const std::filesystem::path&, std::uint16_t,
                                   const ExecutableLocator&) {
    return make_error("not yet");
}
std::optional<std::string> read_build_id(const std::filesystem::path&) { return std::nullopt; }
std::vector<BackgroundLoop> default_background_loops() { return {}; }
Result<void> setup(const platform::AppHandle& app) { return setup(app, SetupOptions{}); }
Result<void> setup(const platform::AppHandle&, SetupOptions) { return {}; }
}  // namespace quorvane
