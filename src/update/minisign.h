#pragma once

// Verification of minisign signatures of downloaded installers.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = true;  // "ED": over the BLAKE2b-512 hash; "Ed": over the bytes
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// `text_b64` is the base64 of a whole minisign public-key file.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view text_b64);

// `text_b64` is the base64 of a whole minisign signature file.
Result<MinisignSignature> decode_minisign_signature(std::string_view text_b64);

// The signed version named in a trusted comment: the rest of its first tab-separated part
// that begins with "version:", or nothing when no part does.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Checks `bytes` against the release's signature (base64 of the .minisig file) and the
// configured public key (base64 of the key file); a signed version must name
// `release_version`.
Result<void> verify_signature(std::span<const std::uint8_t> bytes, std::string_view signature_b64,
                              std::string_view pubkey_b64, std::string_view release_version);

}  // namespace quorvane
