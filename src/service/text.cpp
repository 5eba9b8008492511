/*
 * Turns outside text into a one-line debug form: escape_debug decodes UTF-8 character by
 * character, writes the usual escapes for backslash, quote, tab, CR, LF and NUL, hex-escapes
 * whatever printable rejects or combining accepts, and re-encodes everything else with
 * append_utf8. The character classes come from ICU's general categories and its Grapheme_Extend
 * property.
 */
#include "service/text.h"

#include <unicode/uchar.h>

#include <cstdio>

namespace quorvane {

namespace {

// Encodes one code point by range; for example U+00E9 gives 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 |
// (0xE9 & 0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// The plain space stays itself; every other space separator, every line or paragraph separator,
// and all control, format, surrogate, private-use and unassigned code points count as
// non-printable.
bool printable(char32_t code_point) {
    if (code_point == U' ') return true;
    switch (u_charType(static_cast<UChar32>(code_point))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

bool combining(char32_t code_point) {
    return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_GRAPHEME_EXTEND);
}

}  // namespace

std::string escape_debug(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const DecodedChar decoded = decode_utf8(text, at);
        // A sequence that decode_utf8 marks invalid becomes U+FFFD, and at still moves on by the
        // decoded length, so the rest of the text is handled.
        const char32_t c = decoded.valid ? decoded.code_point : U'\uFFFD';
        at += decoded.length;
        switch (c) {
            case U'\\':
                out += "\\\\";
                continue;
            case U'"':
                out += "\\\"";
                continue;
            case U'\t':
                out += "\\t";
                continue;
            case U'\r':
                out += "\\r";
                continue;
            case U'\n':
                out += "\\n";
                continue;
            case U'\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (!printable(c) || combining(c)) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
            out += hex;
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

}  // namespace quorvane
