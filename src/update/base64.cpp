/*
 * Decodes base64 in separate steps so that each failure gets its own message. Trailing '=' are
 * split off, every data symbol is checked, then the length, the padding and the unused bits of the
 * last symbol; only after that does libsodium's original-variant decoder do the work. Encoding
 * uses libsodium and drops its trailing NUL.
 */
#include "update/base64.h"

#include <sodium.h>

namespace quorvane {
namespace {

int symbol_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string describe_byte(char c) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
        return std::string("'") + c + "'";
    }
    static constexpr char HEX[] = "0123456789abcdef";
    return std::string("byte 0x") + HEX[b >> 4] + HEX[b & 0xF];
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    std::size_t data_len = text.size();
    while (data_len > 0 && text[data_len - 1] == '=') {
        --data_len;
    }
    for (std::size_t i = 0; i < data_len; ++i) {
        if (symbol_value(text[i]) < 0) {
            return make_error("Invalid symbol " + describe_byte(text[i]) + ", offset " +
                              std::to_string(i) + ".");
        }
    }
    std::size_t padding = text.size() - data_len;
    // Length is judged before padding, so "A===" reports an invalid length: a single leftover
    // symbol cannot carry a whole byte.
    if (data_len % 4 == 1) {
        return make_error("Invalid input length.");
    }
    // "====" fails here with four pads, and an unpadded "QQ" fails because its size is not a
    // multiple of four.
    if (padding > 2 || text.size() % 4 != 0) {
        return make_error("Invalid padding");
    }
    if (data_len > 0) {
        // The bits that the last symbol carries beyond the data must be zero.
        int last = symbol_value(text[data_len - 1]);
        // Two trailing symbols carry one byte (12 bits, 4 unused), and three carry two bytes (18
        // bits, 2 unused). Example: "QQ==" ends in Q = 16, and 16 & 0x0F = 0, giving the byte
        // 0x41; "QR==" ends in R = 17 and is rejected.
        int unused_mask = data_len % 4 == 2 ? 0x0F : (data_len % 4 == 3 ? 0x03 : 0);
        if ((last & unused_mask) != 0) {
            return make_error("Invalid last symbol " + describe_byte(text[data_len - 1]) +
                              ", offset " + std::to_string(data_len - 1) + ".");
        }
    }
    // Three bytes per four symbols is the upper bound; out_len then gives the real size, for
    // example 1 for "QQ==".
    std::string out(text.size() / 4 * 3, '\0');
    std::size_t out_len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &out_len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return make_error("Invalid base64 input.");
    }
    out.resize(out_len);
    return out;
}

std::string encode_base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

}  // namespace quorvane
