/*
 * Parses absolute URLs with libcurl's URL API and fills the endpoint's placeholders. parse_url
 * rejects an embedded NUL, requires an explicit scheme, and, when the text has non-ASCII bytes,
 * parses again a copy with those bytes percent-encoded, leaving a non-ASCII host as written.
 * replace_placeholders scans the text once, matching each placeholder whether its braces are
 * literal or percent-encoded, and copies every other byte unchanged.
 */
#include "update/url.h"

#include <curl/curl.h>

#include <memory>
#include <vector>

namespace quorvane {
namespace {

// Deleters tie curl's handle and returned strings to unique_ptr, so every early return frees them.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// An absent part or a failed lookup yields an empty string rather than an error.
std::string get_part(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) {
        return {};
    }
    std::unique_ptr<char, TextDeleter> owned(raw);
    return owned.get();
}

// '+' is kept in addition to RFC 3986's unreserved set, so "1.0.0+build" is not encoded.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+';
}

// The length of a brace written as itself or percent-encoded at `pos`, 0 when there is none.
std::size_t brace_at(std::string_view text, std::size_t pos, char brace) {
    if (pos < text.size() && text[pos] == brace) {
        return 1;
    }
    // The second hex digit may be upper or lower case, so "%7B" and "%7b" both count as '{'.
    char hex = brace == '{' ? 'B' : 'D';
    if (pos + 3 <= text.size() && text[pos] == '%' && text[pos + 1] == '7' &&
        (text[pos + 2] == hex || text[pos + 2] == hex - 'A' + 'a')) {
        return 3;
    }
    return 0;
}

// The length of `{{name}}` in any of its forms at `pos`, 0 when it is not there.
std::size_t placeholder_at(std::string_view text, std::size_t pos, std::string_view name) {
    // Each brace is matched on its own, so forms can mix: "%7B{arch%7d}" matches with length 3 + 1
    // + 4 + 3 + 1 = 12.
    std::size_t end = pos;
    for (int i = 0; i < 2; ++i) {
        auto n = brace_at(text, end, '{');
        if (n == 0) return 0;
        end += n;
    }
    // end never exceeds the size here, and substr clamps the length, so text ending early simply
    // fails to match.
    if (text.substr(end, name.size()) != name) return 0;
    end += name.size();
    for (int i = 0; i < 2; ++i) {
        auto n = brace_at(text, end, '}');
        if (n == 0) return 0;
        end += n;
    }
    return end - pos;
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Percent-encodes every byte for which `keep` is false.
template <class Keep>
std::string encode_bytes(std::string_view text, Keep keep) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (keep(b)) {
            out += c;
        } else {
            out += '%';
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
        }
    }
    return out;
}

std::string encode_non_ascii(std::string_view text) {
    return encode_bytes(text, [](unsigned char b) { return b < 0x80; });
}

// Where `host` stands in `text`: after "//" and after the authority's last "@", if any.
std::size_t host_position(std::string_view text, std::string_view host) {
    // The search starts after the userinfo, so a host name that also appears before '@' is not
    // mistaken for the host.
    auto authority = text.find("//");
    if (authority == std::string_view::npos) {
        return std::string_view::npos;
    }
    auto authority_end = text.find_first_of("/?#", authority + 2);
    auto at = text.rfind('@', authority_end);
    auto from = at != std::string_view::npos && at > authority ? at + 1 : authority + 2;
    return text.find(host, from);
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) {
        return make_error("out of memory");
    }
    std::string owned(text);
    // Rejected because c_str() would silently cut the text at the first NUL.
    if (owned.find('\0') != std::string::npos) {
        return make_error(curl_url_strerror(CURLUE_MALFORMED_INPUT));
    }
    // The scheme must be given, never guessed.
    CURLUcode code =
        curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) {
        return make_error(curl_url_strerror(code));
    }
    // The parser keeps non-ASCII bytes as they are; a request must carry them percent-encoded.
    // The host stays as written: the client turns an international name into its ASCII form.
    if (!is_ascii(owned)) {
        auto host = get_part(url.get(), CURLUPART_HOST);
        auto host_at = is_ascii(host) ? std::string::npos : host_position(owned, host);
        std::string encoded;
        if (host_at == std::string::npos) {
            encoded = encode_non_ascii(owned);
        } else {
            std::string_view whole(owned);
            encoded = encode_non_ascii(whole.substr(0, host_at)) + host +
                      encode_non_ascii(whole.substr(host_at + host.size()));
        }
        // The copy is parsed again so the returned text is curl's normalised form of the encoded
        // URL.
        code = curl_url_set(url.get(), CURLUPART_URL, encoded.c_str(), CURLU_NON_SUPPORT_SCHEME);
        if (code != CURLUE_OK) {
            return make_error(curl_url_strerror(code));
        }
    }
    return Url{get_part(url.get(), CURLUPART_URL), get_part(url.get(), CURLUPART_SCHEME)};
}

std::string percent_encode(std::string_view text) {
    return encode_bytes(text, unreserved);
}

// Placeholders are tried in array order and the first match wins. Values are appended without
// being rescanned, so a value containing "{{arch}}" stays literal, and an unknown "{{os}}" is
// copied unchanged.
std::string replace_placeholders(std::string_view text, std::span<const Placeholder> placeholders) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t matched = 0;
        for (const auto& placeholder : placeholders) {
            if ((matched = placeholder_at(text, pos, placeholder.name)) != 0) {
                out += placeholder.value;
                break;
            }
        }
        if (matched != 0) {
            pos += matched;
        } else {
            out += text[pos++];
        }
    }
    return out;
}

}  // namespace quorvane
