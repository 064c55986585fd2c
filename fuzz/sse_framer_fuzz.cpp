// The framer's events do not depend on how the bytes are cut into chunks, and
// every event is valid UTF-8 without carriage returns.

#include <vector>

#include "fuzz_input.h"
#include "stream/sse_framer.h"
#include "utf8_reference.h"

namespace {

std::vector<kp::SseEvent> frame(std::string_view bytes, std::uint8_t cut_seed) {
    std::vector<kp::SseEvent> events;
    kp::SseFramer framer([&](const kp::SseEvent& event) { events.push_back(event); });
    if (cut_seed == 0) {
        kp::fuzz::check(framer.feed(bytes).ok(), "small input stays under the cap");
        return events;
    }
    std::size_t step = cut_seed % 13 + 1;
    for (std::size_t at = 0; at < bytes.size(); at += step, step = (step * 7 + cut_seed) % 13 + 1)
        kp::fuzz::check(framer.feed(bytes.substr(at, step)).ok(),
                        "small input stays under the cap");
    return events;
}

bool valid_text(const std::string& text) {
    return kp::fuzz::is_valid_utf8(text) && text.find('\r') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kp::fuzz::Input input(data, size);
    const std::uint8_t cut_seed = input.byte() | 1;
    const std::string_view bytes = input.rest();

    const std::vector<kp::SseEvent> whole = frame(bytes, 0);
    const std::vector<kp::SseEvent> cut = frame(bytes, cut_seed);
    kp::fuzz::check(whole.size() == cut.size(), "same number of events however the bytes are cut");
    for (std::size_t i = 0; i < whole.size(); ++i) {
        kp::fuzz::check(whole[i].name == cut[i].name && whole[i].data == cut[i].data,
                        "same events however the bytes are cut");
        kp::fuzz::check(valid_text(whole[i].name) && valid_text(whole[i].data),
                        "events are valid UTF-8 without CR");
        kp::fuzz::check(!whole[i].name.empty(), "an event has a name");
        kp::fuzz::check(whole[i].name.find('\n') == std::string::npos, "a name is one line");
    }
    return 0;
}
