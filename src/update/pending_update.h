#pragma once

// The managed state that holds a downloaded and verified update until it is installed.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "update/updater.h"

namespace quorvane {

struct PendingUpdate {
    std::mutex lock;
    // The update's description and the installer bytes that passed the signature check.
    std::optional<std::pair<UpdateDescription, std::vector<std::uint8_t>>> update;
};

}  // namespace quorvane
