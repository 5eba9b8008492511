/*
 * Decodes UTF-8 one character at a time and builds validation, lossy repair and white-space
 * trimming on that single decoder. decode_utf8 picks a length from the lead byte and narrows the
 * allowed range of the second byte, so overlong forms, surrogates and values above U+10FFFF fail
 * there. Callers step forward by the returned length. On failure that length covers the maximal
 * invalid subpart, so each subpart takes exactly one step.
 */
#include "common/unicode.h"

namespace quorvane {

namespace {

bool in(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

bool is_white_space(char32_t c) {
    // These are the code points with the Unicode White_Space property, tab through carriage return
    // included.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The length of the white-space character at the start of `text`, or 0.
std::size_t leading_space(std::string_view text) {
    if (text.empty()) return 0;
    const DecodedChar decoded = decode_utf8(text, 0);
    return decoded.valid && is_white_space(decoded.code_point) ? decoded.length : 0;
}

// The length of the white-space character that ends `text`, or 0.
std::size_t trailing_space(std::string_view text) {
    // A character is at most four bytes: its lead byte is among the last four.
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        const std::size_t at = text.size() - length;
        // Continuation bytes are passed over to find the candidate lead, and the first other byte
        // from the end decides. A sequence that does not end exactly at the end of the text is not
        // trailing space. Example: a text ending E3 80 80 finds its lead at length 3 and returns
        // 3.
        if (is_continuation(static_cast<unsigned char>(text[at]))) continue;
        const DecodedChar decoded = decode_utf8(text, at);
        return decoded.valid && decoded.length == length && is_white_space(decoded.code_point)
                   ? length
                   : 0;
    }
    return 0;
}

}  // namespace

DecodedChar decode_utf8(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t offset) {
        return static_cast<unsigned char>(bytes[at + offset]);
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    unsigned char second_low = 0x80, second_high = 0xBF;
    char32_t value = 0;
    if (in(lead, 0xC2, 0xDF)) {
        length = 2;
        value = lead & 0x1F;
    } else if (in(lead, 0xE0, 0xEF)) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) second_low = 0xA0;   // below: overlong
        if (lead == 0xED) second_high = 0x9F;  // above: surrogates
    } else if (in(lead, 0xF0, 0xF4)) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) second_low = 0x90;   // below: overlong
        if (lead == 0xF4) second_high = 0x8F;  // above: beyond U+10FFFF
    } else {
        return {0, 1, false};  // a continuation byte, C0, C1 or F5–FF
    }
    for (std::size_t offset = 1; offset < length; ++offset) {
        // A sequence cut short by the end of the input is invalid, with the bytes seen so far as
        // its length; offset is at least 1 here, so the length is never 0.
        if (at + offset >= bytes.size()) return {0, offset, false};
        const unsigned char next = byte(offset);
        const bool fits = offset == 1 ? in(next, second_low, second_high) : is_continuation(next);
        if (!fits) return {0, offset, false};
        // Example: for E2 80 A8, the value is 0x02, then 0x80, then (0x80 << 6) | 0x28 = 0x2028.
        value = (value << 6) | (next & 0x3F);
    }
    return {value, length, true};
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const DecodedChar decoded = decode_utf8(bytes, at);
        if (!decoded.valid) return false;
        at += decoded.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const DecodedChar decoded = decode_utf8(bytes, at);
        if (decoded.valid) {
            out.append(bytes.substr(at, decoded.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        // Invalid input advances by its subpart length. Example: E2 80 41 yields one replacement
        // for E2 80, and the following 41 is kept.
        at += decoded.length;
    }
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    while (std::size_t n = leading_space(text)) text.remove_prefix(n);
    while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
    return text;
}

}  // namespace quorvane
