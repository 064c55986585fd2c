#include "core/unicode_case.h"

#include <glib.h>

#include <algorithm>

#include "core/owned.h"

namespace kp {

namespace {

bool is_ascii(char byte) {
    return static_cast<unsigned char>(byte) < 0x80;
}

}  // namespace

std::string upper_case(std::string_view text) {
    std::string upper;
    upper.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (is_ascii(text[at])) {
            upper.push_back(g_ascii_toupper(text[at]));
            ++at;
            continue;
        }
        // One character at a time: GLib's only context rule for upper-casing
        // is Lithuanian and it spans characters, so alone each maps the same
        // way whatever the locale. The only Turkish rule concerns ASCII "i".
        const gchar* character = text.data() + at;
        const std::size_t length =
            static_cast<std::size_t>(g_utf8_next_char(character) - character);
        const std::size_t taken = std::min(length, text.size() - at);
        const GText mapped(g_utf8_strup(character, static_cast<gssize>(taken)));
        upper.append(mapped.get());
        at += taken;
    }
    return upper;
}

}  // namespace kp
