#include "core/utf8.h"

#include <cstdint>

namespace kp {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct ByteRange {
    std::uint8_t low;
    std::uint8_t high;
};

bool in_range(std::uint8_t byte, ByteRange range) {
    return byte >= range.low && byte <= range.high;
}

// Total length of the sequence led by `lead` and the range its second byte must
// fall in (the later bytes are always 80..BF); 0 when `lead` cannot start one.
std::size_t sequence_shape(std::uint8_t lead, ByteRange& second) {
    second = {0x80, 0xBF};
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead == 0xE0) {
        second = {0xA0, 0xBF};
        return 3;
    }
    if (lead == 0xED) {
        second = {0x80, 0x9F};  // no surrogates
        return 3;
    }
    if (lead >= 0xE1 && lead <= 0xEF)
        return 3;
    if (lead == 0xF0) {
        second = {0x90, 0xBF};
        return 4;
    }
    if (lead == 0xF4) {
        second = {0x80, 0x8F};  // nothing above U+10FFFF
        return 4;
    }
    if (lead >= 0xF1 && lead <= 0xF3)
        return 4;
    return 0;
}

}  // namespace

std::ptrdiff_t utf8_sequence_length(std::string_view bytes) {
    const auto lead = static_cast<std::uint8_t>(bytes[0]);
    if (lead < 0x80)
        return 1;
    ByteRange second{};
    const std::size_t length = sequence_shape(lead, second);
    if (length == 0)
        return -1;
    for (std::size_t i = 1; i < length; ++i) {
        const ByteRange allowed = i == 1 ? second : ByteRange{0x80, 0xBF};
        if (i >= bytes.size() || !in_range(static_cast<std::uint8_t>(bytes[i]), allowed)) {
            return -static_cast<std::ptrdiff_t>(i);
        }
    }
    return static_cast<std::ptrdiff_t>(length);
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::ptrdiff_t length = utf8_sequence_length(bytes);
        if (length > 0) {
            text.append(bytes.substr(0, static_cast<std::size_t>(length)));
            bytes.remove_prefix(static_cast<std::size_t>(length));
        } else {
            text.append(kReplacement);
            bytes.remove_prefix(static_cast<std::size_t>(-length));
        }
    }
    return text;
}

}  // namespace kp
