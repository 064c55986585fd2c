#include "core/utf8_decoder.h"

#include <algorithm>

namespace kp {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_ascii(char c) {
    return (static_cast<unsigned char>(c) & 0x80U) == 0;
}

}  // namespace

void Utf8StreamDecoder::decode(std::string_view bytes, std::string& out) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (still_needed_ == 0 && is_ascii(bytes[i])) {
            // Most of a stream is ASCII: copy runs of it in one go.
            const auto run_end = std::find_if_not(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                                                  bytes.end(), is_ascii);
            const auto run_length = static_cast<std::size_t>(run_end - bytes.begin()) - i;
            out.append(bytes.substr(i, run_length));
            i += run_length;
            continue;
        }
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (still_needed_ == 0) {
            start_sequence(byte, out);
        } else if (byte < lower_ || byte > upper_) {
            // The sequence so far is a maximal invalid subpart; the byte that
            // broke it starts afresh, so it is looked at again.
            abandon_sequence(out);
            continue;
        } else {
            continue_sequence(byte, out);
        }
        ++i;
    }
}

void Utf8StreamDecoder::start_sequence(unsigned char lead, std::string& out) {
    lower_ = 0x80;
    upper_ = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        still_needed_ = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        still_needed_ = 2;
        if (lead == 0xE0)
            lower_ = 0xA0;  // below: overlong
        if (lead == 0xED)
            upper_ = 0x9F;  // above: surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        still_needed_ = 3;
        if (lead == 0xF0)
            lower_ = 0x90;  // below: overlong
        if (lead == 0xF4)
            upper_ = 0x8F;  // above: past U+10FFFF
    } else {
        // A stray continuation byte or a lead that never occurs (C0, C1, F5..FF).
        out.append(kReplacement);
        return;
    }
    tail_[0] = static_cast<char>(lead);
    tail_size_ = 1;
}

void Utf8StreamDecoder::continue_sequence(unsigned char byte, std::string& out) {
    lower_ = 0x80;
    upper_ = 0xBF;
    if (--still_needed_ > 0) {
        tail_[tail_size_++] = static_cast<char>(byte);
        return;
    }
    // The final byte completes a valid character: it goes out with its tail.
    out.append(tail_.data(), tail_size_);
    out.push_back(static_cast<char>(byte));
    tail_size_ = 0;
}

void Utf8StreamDecoder::abandon_sequence(std::string& out) {
    out.append(kReplacement);
    tail_size_ = 0;
    still_needed_ = 0;
}

}  // namespace kp
