/*
 * Serves the embedded, Brotli-compressed web assets. The query and fragment are cut from a request
 * path, the rest is percent-decoded, and the result is tried against the table under several
 * candidate names. The first candidate whose stream decompresses is returned, with a content type
 * chosen by its extension. Decompression runs through a 64 KiB buffer and is capped in size.
 */
#include "app/assets.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "common/unicode.h"

namespace quorvane {
namespace {

struct DecoderDeleter {
    // The deleter destroys the decoder on every return path of brotli_decompress.
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using DecoderPtr = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view name) {
    for (const EmbeddedAsset& asset : table) {
        // Table keys carry a leading '/' and names do not: key "/app.js" matches name "app.js".
        // The scan is linear, and the first match wins.
        if (asset.key.size() == name.size() + 1 && asset.key.front() == '/' &&
            asset.key.substr(1) == name) {
            return &asset;
        }
    }
    return nullptr;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' needs two hex digits after it. "%zz", or a '%' too close to the end, is copied as
        // it is.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return utf8_lossy(bytes);
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream,
                                             std::size_t max_size) {
    DecoderPtr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 64 * 1024> buffer;
    const std::uint8_t* next_in = stream.data();
    std::size_t available_in = stream.size();
    for (;;) {
        std::uint8_t* next_out = buffer.data();
        std::size_t available_out = buffer.size();
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // The limit is checked before appending, so the output never exceeds max_size. With the 64
        // MiB default, a stream one byte larger is rejected.
        const std::size_t produced = buffer.size() - available_out;
        if (out.size() + produced > max_size) return std::nullopt;
        out.append(reinterpret_cast<const char*>(buffer.data()), produced);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean it is not the stream we stored.
                if (available_in != 0) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                // The buffer filled up: its bytes were appended, so decoding continues into a
                // fresh buffer.
                continue;
            // The whole stream was passed in at once, so a request for more input means the stream
            // ends early.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input given: truncated
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

std::string_view content_type_for(std::string_view name) {
    struct Type {
        std::string_view extension;
        std::string_view content_type;
    };
    // Suffixes are matched case-sensitively in table order: "A.PNG" gets application/octet-stream.
    static constexpr Type kTypes[] = {
        {".html", "text/html"},        {".htm", "text/html"},      {".png", "image/png"},
        {".css", "text/css"},          {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".json", "application/json"}, {".svg", "image/svg+xml"},  {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},    {".gif", "image/gif"},
        {".webp", "image/webp"},       {".woff2", "font/woff2"},   {".txt", "text/plain"},
    };
    for (const Type& type : kTypes) {
        if (ends_with(name, type.extension)) return type.content_type;
    }
    return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset_from(std::span<const EmbeddedAsset> table,
                                            std::string_view request_path) {
    // A URI scheme handler sees the whole path of the URI: the query and fragment name nothing.
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    // Only one trailing slash is removed: "/docs/" becomes "/docs", and "/" becomes empty.
    if (ends_with(path, "/")) path.remove_suffix(1);
    std::string name = percent_decode_lossy(path);
    // An empty name, which includes the root "/", maps straight to index.html.
    if (name.empty()) {
        name = "index.html";
    } else if (name.front() == '/') {
        // Only one leading slash is removed, so "//x" looks up "/x".
        name.erase(0, 1);
    }

    // For "docs" the candidates are "docs", "docs.html", "docs/index.html" and finally index.html,
    // which serves any name that is not found.
    const std::string candidates[] = {name, name + ".html", name + "/index.html", "index.html"};
    for (const std::string& candidate : candidates) {
        const EmbeddedAsset* asset = find_asset(table, candidate);
        if (asset == nullptr) continue;
        auto bytes = brotli_decompress(asset->brotli);
        // Skipping a corrupt entry moves on to the next candidate, so the index.html fallback
        // still applies.
        if (!bytes) continue;  // a corrupt stream counts as missing
        return ServedAsset{std::string(content_type_for(candidate)), std::move(*bytes)};
    }
    return std::nullopt;
}

std::optional<ServedAsset> serve_asset(std::string_view request_path) {
    return serve_asset_from(embedded_assets(), request_path);
}

}  // namespace quorvane
