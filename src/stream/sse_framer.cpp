#include "stream/sse_framer.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace kp {

namespace {

constexpr std::string_view kBlankLine = "\n\n";

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The character at the start of a non-empty valid UTF-8 text, and its length.
std::pair<char32_t, std::size_t> first_character(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7FU >> length);
    for (std::size_t i = 1; i < length; ++i) {
        c = (c << 6U) | (static_cast<unsigned char>(text[i]) & 0x3FU);
    }
    return {c, length};
}

// Length of the white-space character that `text` starts with; 0 for none.
std::size_t white_space_length(std::string_view text) {
    if (text.empty())
        return 0;
    const auto [c, length] = first_character(text);
    return is_white_space(c) ? length : 0;
}

bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80;
}

// Start of the last character of a non-empty valid UTF-8 text.
std::size_t last_character_start(std::string_view text) {
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation_byte(text[start]))
        --start;
    return start;
}

// Removes Unicode White_Space, not only ASCII spaces, from both ends.
std::string_view trim_white_space(std::string_view text) {
    while (const std::size_t length = white_space_length(text))
        text.remove_prefix(length);
    while (!text.empty()) {
        const std::size_t start = last_character_start(text);
        if (white_space_length(text.substr(start)) == 0)
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

void read_line(std::string_view line, SseEvent& event) {
    // Field names are matched exactly as they stand: "Event:", " data:" or a
    // name without its colon are not fields, and comments fall through too.
    if (line.starts_with("event:")) {
        event.name = trim_white_space(line.substr(6));
    } else if (line.starts_with("data:")) {
        // An empty value adds a line break only once there is data to separate.
        if (!event.data.empty())
            event.data.push_back('\n');
        event.data.append(trim_white_space(line.substr(5)));
    }
}

std::optional<SseEvent> parse_block(std::string_view block) {
    SseEvent event;
    while (true) {
        const std::size_t line_end = block.find('\n');
        read_line(block.substr(0, line_end), event);
        if (line_end == std::string_view::npos)
            break;
        block.remove_prefix(line_end + 1);
    }
    if (event.name.empty() && event.data.empty())
        return std::nullopt;
    if (event.name.empty())
        event.name = "message";
    return event;
}

}  // namespace

Status SseFramer::feed(std::string_view chunk) {
    append_text(chunk);
    forward_finished_blocks();
    if (pending_.size() - block_start_ > kMaxPendingText) {
        discard_pending();
        return Error{"event stream sent more than 16 MiB without an event boundary"};
    }
    compact();
    return success();
}

void SseFramer::append_text(std::string_view chunk) {
    const std::size_t old_size = pending_.size();
    decoder_.decode(chunk, pending_);
    // Carriage returns are dropped rather than read as line ends: CR LF becomes
    // a line feed, and the text on both sides of a lone CR joins into one line.
    const auto fresh = pending_.begin() + static_cast<std::ptrdiff_t>(old_size);
    pending_.erase(std::remove(fresh, pending_.end(), '\r'), pending_.end());
}

void SseFramer::forward_finished_blocks() {
    while (true) {
        const std::size_t separator = pending_.find(kBlankLine, scan_from_);
        if (separator == std::string::npos)
            break;
        const std::string_view text = pending_;
        const std::size_t start = std::exchange(block_start_, separator + kBlankLine.size());
        scan_from_ = block_start_;
        forward_block(text.substr(start, separator - start));
    }
    // The last character may be the first half of the next blank line.
    scan_from_ = std::max(block_start_, pending_.empty() ? 0 : pending_.size() - 1);
}

void SseFramer::forward_block(std::string_view block) {
    const std::optional<SseEvent> event = parse_block(block);
    if (event)
        on_event_(*event);
}

void SseFramer::compact() {
    // Dropping the forwarded text only once it is at least as long as what
    // stays keeps the copying linear in the bytes received.
    if (block_start_ == 0 || block_start_ < pending_.size() - block_start_)
        return;
    pending_.erase(0, block_start_);
    scan_from_ -= block_start_;
    block_start_ = 0;
}

void SseFramer::discard_pending() {
    decoder_ = Utf8StreamDecoder{};
    pending_.clear();
    pending_.shrink_to_fit();
    block_start_ = 0;
    scan_from_ = 0;
}

}  // namespace kp
