#pragma once

#include <memory>

#include "core/app_handle.h"
#include "core/app_state.h"

namespace kp {

class StreamTask {
  public:
    virtual ~StreamTask() = default;
};

// Aborts the running task, if any, and starts a new one.
void start_sse(const std::shared_ptr<AppState>& state, AppHandle& app);
// Aborts the running task, if any; an aborted task emits nothing more.
void stop_sse(AppState& state);

}  // namespace kp
