#pragma once
// A second, deliberately plain UTF-8 decoder to check the streaming one
// against: the byte-at-a-time algorithm of the WHATWG Encoding Standard, which
// replaces each maximal invalid subpart with one U+FFFD.

#include <string>
#include <string_view>

namespace kp::fuzz {

inline void append_code_point(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// `final` says whether the bytes end the stream (an unfinished sequence then
// becomes U+FFFD) or may continue (it is left out).
inline std::string reference_decode(std::string_view bytes, bool final) {
    std::string out;
    char32_t code_point = 0;
    int needed = 0;
    int seen = 0;
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            ++i;
            if (byte <= 0x7F) {
                out += static_cast<char>(byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                needed = 1;
                code_point = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                lower = byte == 0xE0 ? 0xA0 : 0x80;
                upper = byte == 0xED ? 0x9F : 0xBF;
                needed = 2;
                code_point = byte & 0xF;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                lower = byte == 0xF0 ? 0x90 : 0x80;
                upper = byte == 0xF4 ? 0x8F : 0xBF;
                needed = 3;
                code_point = byte & 0x7;
            } else {
                append_code_point(out, 0xFFFD);
            }
            continue;
        }
        if (byte < lower || byte > upper) {
            // The offending byte is looked at again as the start of something new.
            code_point = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            append_code_point(out, 0xFFFD);
            continue;
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        code_point = (code_point << 6) | (byte & 0x3F);
        if (++seen == needed) {
            append_code_point(out, code_point);
            code_point = 0;
            needed = seen = 0;
        }
    }
    if (needed != 0 && final)
        append_code_point(out, 0xFFFD);
    return out;
}

// NUL counts as valid text here, unlike in g_utf8_validate.
inline bool is_valid_utf8(std::string_view text) {
    return reference_decode(text, /*final=*/true) == text;
}

}  // namespace kp::fuzz
