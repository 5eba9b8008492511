#pragma once

// The deep-link facility: the configured URL schemes registered for the current user, so that
// opening a link starts the program with the link as its argument.

#include <string>
#include <vector>

#include "common/result.h"

namespace quorvane::platform {

class DeepLink {
  public:
    virtual ~DeepLink() = default;
    // Registers every configured scheme in order, stopping at the first failure.
    virtual Result<void> register_all() = 0;
    // Acts only on exactly one argument after the program path that is a link of a configured
    // scheme: it becomes the current link.
    virtual void handle_cli_arguments(const std::vector<std::string>& arguments) = 0;
};

}  // namespace quorvane::platform
