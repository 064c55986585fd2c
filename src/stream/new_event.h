#pragma once
// What a "new" event means to the desktop.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/event_sink.h"

namespace kp {

// The desktop notification for the data of one "new" event: "[LEVEL] title"
// and the message. Data that is not JSON gives none.
std::optional<Notification> new_event_notification(std::string_view data);

struct NewEventNotification {
    Notification notification;
    // Set for a notice that carries only an id: a JSON object whose `id` is a
    // positive integer and whose `message` is missing, null or empty. The page
    // completes exactly these with the next message after id - 1.
    std::optional<std::uint64_t> notice_id;
};

// The notification, and whether the data is an id-only notice, from one reading.
std::optional<NewEventNotification> read_new_event(std::string_view data);

}  // namespace kp
