#pragma once

#include <string_view>

#include "core/app_handle.h"

namespace kp {

// Raises the desktop notification for the data of one "new" event; data that
// is not JSON raises nothing.
void notify_new_event(std::string_view data, AppHandle& app);

}  // namespace kp
