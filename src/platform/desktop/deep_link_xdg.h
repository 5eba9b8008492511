#pragma once

// The deep-link facility on an XDG desktop: a desktop entry for the shell that handles
// x-scheme-handler/<scheme>, made the user's default in mimeapps.list.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/deep_link.h"

namespace quorvane::platform {

class XdgDeepLink : public DeepLink {
  public:
    using ExecutableLocator = std::function<Result<std::filesystem::path>()>;

    // `identifier` names the desktop entry (<identifier>.desktop); the executable is the
    // running one unless a locator is given.
    XdgDeepLink(std::string identifier, std::vector<std::string> schemes,
                ExecutableLocator executable = {});

    Result<void> register_all() override;
    void handle_cli_arguments(const std::vector<std::string>& arguments) override;

    std::optional<std::string> current_link() const;

  private:
    std::string identifier_;
    std::vector<std::string> schemes_;
    ExecutableLocator executable_;
    mutable std::mutex lock_;
    std::optional<std::string> current_;
};

// One argument of an Exec key, quoted when it holds a reserved character, with the
// desktop-entry string escapes applied.
std::string desktop_exec_argument(std::string_view argument);

// The text of <identifier>.desktop.
std::string desktop_entry_text(const std::filesystem::path& executable,
                               const std::vector<std::string>& schemes);

// mimeapps.list with `x-scheme-handler/<scheme>=<entry>` set under [Default Applications]; every
// other line is kept.
std::string mimeapps_with_defaults(std::string_view existing,
                                   const std::vector<std::string>& schemes,
                                   std::string_view entry_name);

}  // namespace quorvane::platform
