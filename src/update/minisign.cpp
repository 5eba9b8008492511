/*
 * Decodes minisign key and signature files, each given as the base64 of the file's text, and
 * verifies an update's bytes against them with libsodium. Both files are first parsed into
 * fixed-size binary fields. Then the algorithm tags are checked and the key ids compared. Next,
 * the Ed25519 signature is checked over the bytes or over their BLAKE2b hash, and the global
 * signature over the signature plus the trusted comment. Last, a version named in the trusted
 * comment must match the version the release announced.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "common/unicode.h"
#include "update/base64.h"
#include "update/semver.h"
#include "update/update_text.h"

namespace quorvane {

using update_text::is_valid_utf8;
using update_text::read_whole_file;
namespace {

// Shared by most structural failures, so a wrong length, a missing line and bad inner base64 all
// read the same.
constexpr std::string_view INVALID_ENCODING = "Invalid encoding in minisign data";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// Key and signature files are a few hundred bytes; anything far beyond is not one.
constexpr std::size_t MAX_ENCODED_LEN = 64 * 1024;

// sodium_init runs once per process, before the first verification; later calls only pass the
// once_flag.
void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) {
            std::abort();  // libsodium cannot work without a random source; nothing can go on
        }
    });
}

// Splits on LF and drops one CR before it; a trailing newline adds no empty line. Example:
// "a\r\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Copies exactly N bytes; each caller passes a substring whose length it has already checked.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

// Removes every leading 'v', so "vv1.2.0" and "1.2.0" parse alike.
std::string_view strip_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v') {
        text.remove_prefix(1);
    }
    return text;
}

// When both parse, they are compared as versions, so "v1.2.3" matches "1.2.3". If either fails to
// parse, the original texts must be equal, leading "v" included.
bool versions_match(std::string_view signed_text, std::string_view release_text) {
    auto a = parse_semver(strip_v(signed_text));
    auto b = parse_semver(strip_v(release_text));
    if (a && b) {
        // Build metadata counts here too.
        return compare_versions(*a, *b) == 0;
    }
    return signed_text == release_text;
}

// A decoded key file; its algorithm is looked at only once the signature is decoded too.
struct KeyFile {
    std::string algorithm;
    MinisignPublicKey key;
};

// The outer text is base64 too. Its first line is ignored, and its second decodes to 42 bytes: two
// algorithm bytes, an eight-byte key id and the 32-byte key.
Result<KeyFile> read_public_key(std::string_view text_b64) {
    // The limit applies to the encoded text, before any decoding.
    if (text_b64.size() > MAX_ENCODED_LEN) {
        return make_error(std::string(INVALID_ENCODING));
    }
    auto text = decode_base64(text_b64);
    if (!text) {
        return make_error(text.error());
    }
    auto lines = split_lines(*text);
    // untrusted comment, then the key line
    if (lines.size() < 2 || !is_valid_utf8(*text)) {
        return make_error(std::string(INVALID_ENCODING));
    }
    auto key = decode_base64(lines[1]);
    if (!key || key->size() != 42) {
        return make_error(std::string(INVALID_ENCODING));
    }
    KeyFile out;
    out.algorithm = key->substr(0, 2);
    copy_into(out.key.key_id, std::string_view(*key).substr(2, 8));
    copy_into(out.key.key, std::string_view(*key).substr(10, 32));
    return out;
}

Result<void> accept_key_algorithm(const KeyFile& file) {
    if (file.algorithm != "Ed") {
        return make_error("This signature algorithm is not supported by this implementation");
    }
    return {};
}

// A decoded signature file, `prehashed` not yet set from its algorithm.
struct SignatureFile {
    std::string algorithm;
    MinisignSignature signature;
};

// Needs four lines: untrusted comment, signature, trusted comment, global signature. The signature
// line decodes to 74 bytes (two algorithm bytes, eight of key id, 64 of signature), and the global
// signature to 64 bytes.
Result<SignatureFile> read_signature(std::string_view text_b64) {
    if (text_b64.size() > MAX_ENCODED_LEN) {
        return make_error(std::string(INVALID_ENCODING));
    }
    auto text = decode_base64(text_b64);
    if (!text) {
        return make_error(text.error());
    }
    if (!is_valid_utf8(*text)) {
        // Only this failure quotes the input in its message; the other structural failures use
        // INVALID_ENCODING.
        return make_error("failed to decode the signature `" + std::string(text_b64) +
                          "` as UTF-8 text; the `signature` must be the content of the .sig "
                          "file that was created when the release was packaged");
    }
    auto lines = split_lines(*text);
    if (lines.size() < 4) {
        return make_error(std::string(INVALID_ENCODING));
    }
    auto sig = decode_base64(lines[1]);
    if (!sig || sig->size() != 74 || !lines[2].starts_with(TRUSTED_PREFIX)) {
        return make_error(std::string(INVALID_ENCODING));
    }
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) {
        return make_error(std::string(INVALID_ENCODING));
    }
    SignatureFile out;
    out.algorithm = sig->substr(0, 2);
    copy_into(out.signature.key_id, std::string_view(*sig).substr(2, 8));
    copy_into(out.signature.signature, std::string_view(*sig).substr(10, 64));
    // The trusted comment is kept as plain text after the prefix; the global signature covers it.
    out.signature.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    copy_into(out.signature.global_signature, *global);
    return out;
}

Result<void> accept_signature_algorithm(SignatureFile& file) {
    // "ED" marks a signature over the content's hash and "Ed" one over the content itself; any
    // other tag is refused.
    if (file.algorithm == "ED") {
        file.signature.prehashed = true;
    } else if (file.algorithm == "Ed") {
        file.signature.prehashed = false;
    } else {
        return make_error("Unexpected signature algorithm");
    }
    return {};
}

}  // namespace

// The same reading and algorithm check as in verify_signature, for a key on its own.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view text_b64) {
    auto file = read_public_key(text_b64);
    if (!file) {
        return make_error(file.error());
    }
    if (auto accepted = accept_key_algorithm(*file); !accepted) {
        return make_error(accepted.error());
    }
    return file->key;
}

Result<MinisignSignature> decode_minisign_signature(std::string_view text_b64) {
    auto file = read_signature(text_b64);
    if (!file) {
        return make_error(file.error());
    }
    if (auto accepted = accept_signature_algorithm(*file); !accepted) {
        return make_error(accepted.error());
    }
    return file->signature;
}

// Fields are separated by tabs, and the first one starting with "version:" wins. Example:
// "timestamp:1\tversion:2.0" gives "2.0"; a comment without such a field gives nothing.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view PREFIX = "version:";
    while (true) {
        auto tab = trusted_comment.find('\t');
        auto part = trusted_comment.substr(0, tab);
        if (part.starts_with(PREFIX)) {
            return std::string(part.substr(PREFIX.size()));
        }
        if (tab == std::string_view::npos) {
            return std::nullopt;
        }
        trusted_comment.remove_prefix(tab + 1);
    }
}

Result<void> verify_signature(std::span<const std::uint8_t> bytes, std::string_view signature_b64,
                              std::string_view pubkey_b64, std::string_view release_version) {
    ensure_sodium();
    // Both files are decoded whole before either algorithm is looked at.
    auto key_file = read_public_key(pubkey_b64);
    if (!key_file) {
        return make_error(key_file.error());
    }
    auto sig_file = read_signature(signature_b64);
    if (!sig_file) {
        return make_error(sig_file.error());
    }
    // The key's algorithm is checked before the signature's, so when both are wrong, the key's
    // error is reported.
    if (auto accepted = accept_key_algorithm(*key_file); !accepted) {
        return make_error(accepted.error());
    }
    if (auto accepted = accept_signature_algorithm(*sig_file); !accepted) {
        return make_error(accepted.error());
    }
    const MinisignPublicKey& key = key_file->key;
    const MinisignSignature& sig = sig_file->signature;
    // Compared before any cryptography, so a key that does not match the signature gets its own
    // message.
    if (sig.key_id != key.key_id) {
        return make_error("The signature was created with a different key than the one provided");
    }
    const Error failed{"The signature verification failed"};
    if (sig.prehashed) {
        // The hash is unkeyed BLAKE2b with its largest output, 64 bytes.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, hash.size());
        // Streamed in slices so that a very large installer never needs a second buffer.
        constexpr std::size_t SLICE = 1 << 20;
        for (std::size_t pos = 0; pos < bytes.size(); pos += SLICE) {
            auto n = std::min(SLICE, bytes.size() - pos);
            crypto_generichash_update(&state, bytes.data() + pos, n);
        }
        crypto_generichash_final(&state, hash.data(), hash.size());
        if (crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(),
                                        key.key.data()) != 0) {
            return failed;
        }
    } else if (crypto_sign_verify_detached(sig.signature.data(), bytes.data(), bytes.size(),
                                           key.key.data()) != 0) {
        return failed;
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment, which
    // binds the comment, and the version in it, to the signed content.
    std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
    global_message.insert(global_message.end(), sig.trusted_comment.begin(),
                          sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global_message.data(),
                                    global_message.size(), key.key.data()) != 0) {
        return failed;
    }
    // A trusted comment without a version field skips this check, and the signatures alone decide.
    if (auto version = signed_version(sig.trusted_comment);
        version && !versions_match(*version, release_version)) {
        return make_error("The update was signed for version " + *version +
                          " but the update endpoint announced version " +
                          std::string(release_version) +
                          ". The endpoint response may have been tampered with to force "
                          "installing a different release.");
    }
    return {};
}

}  // namespace quorvane
