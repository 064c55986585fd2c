#pragma once
// What a "new" event means to the desktop.

#include <optional>
#include <string_view>

#include "core/event_sink.h"

namespace kp {

// The desktop notification for the data of one "new" event: "[LEVEL] title"
// and the message. Data that is not JSON gives none.
std::optional<Notification> new_event_notification(std::string_view data);

}  // namespace kp
