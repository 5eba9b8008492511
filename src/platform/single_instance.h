#pragma once

// The single-instance facility: the first start of the program for this user and session runs
// the application; a later start hands its arguments and working directory to it and ends.

#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/app.h"

namespace quorvane::platform {

// What a second start hands to the first instance.
struct SecondStart {
    std::vector<std::string> arguments;  // the program path first
    std::string working_directory;
};

// Called on a thread of the facility for each second start; the second process gets its answer
// when the call returns.
using SecondStartReceiver = std::function<void(SecondStart start)>;

// The application's callback, called on the main thread.
using SecondInstanceCallback = std::function<void(
    const AppHandle& app, std::vector<std::string> arguments, std::string working_directory)>;

class SingleInstance {
  public:
    enum class Role { first, second };

    virtual ~SingleInstance() = default;

    // Becomes the first instance, whose later second starts go to `receiver`; or hands this
    // start over to the running first instance and answers `second`.
    virtual Result<Role> initialise(SecondStartReceiver receiver) = 0;
};

}  // namespace quorvane::platform
