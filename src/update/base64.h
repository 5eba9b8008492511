#pragma once

// Strict standard base64 (RFC 4648 alphabet, padding required) with a reason on failure.

#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane {

Result<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

}  // namespace quorvane
