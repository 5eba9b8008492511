#include "update/url.h"

#include <curl/curl.h>

#include <memory>
#include <vector>

namespace quorvane {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

std::string get_part(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) {
        return {};
    }
    std::unique_ptr<char, TextDeleter> owned(raw);
    return owned.get();
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+';
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos;) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) {
        return make_error("out of memory");
    }
    std::string owned(text);
    if (owned.find('\0') != std::string::npos) {
        return make_error(curl_url_strerror(CURLUE_MALFORMED_INPUT));
    }
    // Non-ASCII is encoded rather than refused; the scheme must be given, never guessed.
    CURLUcode code =
        curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) {
        return make_error(curl_url_strerror(code));
    }
    return Url{get_part(url.get(), CURLUPART_URL), get_part(url.get(), CURLUPART_SCHEME)};
}

std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (unreserved(b)) {
            out += c;
        } else {
            out += '%';
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
        }
    }
    return out;
}

std::string replace_placeholder(std::string text, std::string_view name, std::string_view value) {
    std::string inner(name);
    for (std::string open :
         {"{{", "%7B%7B", "%7b%7b", "%7B%7b", "%7b%7B", "{%7B", "{%7b", "%7B{", "%7b{"}) {
        for (std::string close :
             {"}}", "%7D%7D", "%7d%7d", "%7D%7d", "%7d%7D", "}%7D", "}%7d", "%7D}", "%7d}"}) {
            replace_all(text, open + inner + close, value);
        }
    }
    return text;
}

}  // namespace quorvane
