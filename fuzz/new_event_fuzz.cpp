// The rule for "new" events: a notification exactly when the data is strict JSON,
// its title bracketed, its texts valid UTF-8.

#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "stream/new_event.h"
#include "utf8_reference.h"

namespace {

bool valid_utf8(const std::string& text) {
    return kp::fuzz::is_valid_utf8(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto notification = kp::new_event_notification(text);
    // Strict JSON has no byte-order mark, though the library's reader skips one.
    const bool strict_json = nlohmann::json::accept(text) && !text.starts_with("\xEF\xBB\xBF");
    kp::fuzz::check(notification.has_value() == strict_json,
                    "a notification exactly for strict JSON data");
    if (notification) {
        kp::fuzz::check(notification->summary.starts_with("[") &&
                            notification->summary.find("] ") != std::string::npos,
                        "the title starts with the bracketed level");
        kp::fuzz::check(valid_utf8(notification->summary) && valid_utf8(notification->body),
                        "notification texts are valid UTF-8");
    }
    return 0;
}
