#pragma once

// The embedded assets of the application origin (the start page, the indicator's page and their
// logo) and the application icon, all compiled into the program at build time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane {

struct EmbeddedAsset {
    std::string_view key;                  // path with a leading "/", e.g. "/index.html"
    std::span<const std::uint8_t> brotli;  // one complete Brotli stream
};

struct ServedAsset {
    std::string content_type;
    std::string bytes;  // decompressed
};

// The table generated from splash/ at build time.
std::span<const EmbeddedAsset> embedded_assets();

// icons/icon.ico as it is, uncompressed.
std::span<const std::uint8_t> embedded_icon_ico();

// The asset that a request path of the application origin names, looked up in the embedded
// table. A path may carry a query or fragment; both are ignored. Every name that is missing
// falls back to index.html; absent only when that cannot be served either.
std::optional<ServedAsset> serve_asset(std::string_view request_path);
std::optional<ServedAsset> serve_asset_from(std::span<const EmbeddedAsset> table,
                                            std::string_view request_path);

// The pieces of the lookup, exposed for tests and for the scheme handler's logging.

// Percent-decodes `text`; malformed escapes stay as they are, and the decoded bytes are read as
// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// A complete Brotli stream decompressed; absent when it is corrupt, truncated, followed by
// other bytes or larger than `max_size`.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream,
                                             std::size_t max_size = 64u << 20);

// "text/html" for .html, "image/png" for .png, ...; "application/octet-stream" otherwise.
std::string_view content_type_for(std::string_view name);

}  // namespace quorvane
