#pragma once
// Cuts the event stream's bytes into events and forwards each to the page.

#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "core/result.h"

namespace kp {

class SseFramer {
  public:
    explicit SseFramer(AppHandle& app) : app_(app) {}

    // Processes one chunk completely: emits "sse-event" for every finished block
    // and hands the data of "new" events to the notifier. Fails only when the
    // pending text grows past its cap; the attempt must then end.
    Status feed(std::string_view chunk);

  private:
    AppHandle& app_;
    std::string pending_;
};

}  // namespace kp
