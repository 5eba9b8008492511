#include "service/service_process.h"

#include <string>

#include "app/data_dir.h"
#include "common/file_text.h"
#include "service/text.h"

namespace quorvane {

std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path) {
    constexpr std::string_view prefix = R"(\\?\)";
    const std::string& text = path.native();
    if (text.starts_with(prefix) &&
        !std::string_view(text).substr(prefix.size()).starts_with(R"(UNC\)")) {
        return std::filesystem::path(utf8_lossy(std::string_view(text).substr(prefix.size())));
    }
    return path;
}

Result<ServiceChild> spawn_service(const std::filesystem::path& resource_dir, std::uint16_t port,
                                   const ExecutableLocator& executable) {
    auto executable_path = executable ? executable() : platform::current_executable();
    if (!executable_path) return make_error(executable_path.error());

    const auto executable_dir = strip_verbatim_prefix(executable_path->parent_path());
    const auto resources = strip_verbatim_prefix(resource_dir);

    create_data_dir();
    const auto data = data_dir();
    const auto log = data / "service.log";
    // A link or a pipe of that name is no log: it is neither measured nor rotated.
    if (const auto size = data_file_size(log); size && *size > SERVICE_LOG_ROTATION_LIMIT) {
        std::error_code ignored;
        std::filesystem::rename(log, data / "service.old.log", ignored);
    }

    platform::ProcessSpec spec;
    spec.program = executable_dir / "node";
    spec.arguments = {(resources / "server" / "server.mjs").string()};
    spec.working_directory = executable_dir;
    spec.extra_environment = {
        {"QUORVANE_DIST", (resources / "ui").string()},
        {"QUORVANE_PARENT_STDIN", "1"},
        {"QUORVANE_PORT", std::to_string(port)},
    };
    spec.output_file = log;

    auto process = platform::start_process(spec);
    if (!process) return make_error(process.error());
    return ServiceChild{std::move(process).value()};
}

void stop_service(LocalService& service, unsigned checks, std::chrono::milliseconds interval) {
    std::lock_guard guard(service.lock);
    if (!service.child) return;
    ServiceChild child = std::move(*service.child);
    service.child.reset();

    child.process.close_stdin();
    // Each check waits for the child's end for up to one interval, so that a child that ends
    // early costs no more than its own time. A failed wait counts as not ended.
    for (unsigned check = 0; check < checks; ++check) {
        const auto ended = child.process.wait_for(interval);
        if (ended.ok() && ended.value()) return;
    }
    (void)child.process.kill();  // a refused kill changes nothing here
}

}  // namespace quorvane
