#include "stream/sse_loop.h"

namespace kp {

void start_sse(const std::shared_ptr<AppState>& /*state*/, AppHandle& /*app*/) {}
void stop_sse(AppState& state) {
    state.stream_task.reset();
}

}  // namespace kp
