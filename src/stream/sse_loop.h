#pragma once
// The stream task: one long-lived connection to the panel's event stream,
// reconnecting by itself after 1, 2, 4, 8, 16, then 30 s while attempts fail.

#include <cstdint>
#include <functional>
#include <memory>

#include "core/app_handle.h"
#include "core/app_state.h"

namespace kp {

// The clock between attempts; tests substitute one they fire by hand.
class RetryTimer {
  public:
    virtual ~RetryTimer() = default;
    // Calls `fire` once from the main loop after `seconds`, replacing any wait
    // that is still pending.
    virtual void arm(std::uint64_t seconds, std::function<void()> fire) = 0;
    // Drops the pending wait, if any; `fire` is not called.
    virtual void disarm() = 0;
};

// A RetryTimer on the default main context.
std::unique_ptr<RetryTimer> make_retry_timer();

class SseLoop;

// The handle kept in AppState::stream_task. Destroying it aborts the task.
class StreamTask {
  public:
    // `state` and `app` must outlive the task; AppState does, since it owns it.
    StreamTask(AppState& state, AppHandle& app, std::unique_ptr<RetryTimer> timer);
    ~StreamTask();
    StreamTask(const StreamTask&) = delete;
    StreamTask& operator=(const StreamTask&) = delete;

    // Stops at once: the connection is closed, the wait dropped, and nothing is
    // emitted any more. Aborting a finished or aborted task does nothing.
    void abort();
    // True once the task ended by itself because no server URL was configured.
    bool finished() const;

  private:
    std::shared_ptr<SseLoop> loop_;
};

// Aborts the running task, if any, and starts a new one; its first attempt
// starts at once.
void start_sse(const std::shared_ptr<AppState>& state, AppHandle& app);
void start_sse(AppState& state, AppHandle& app, std::unique_ptr<RetryTimer> timer);
// Aborts the running task, if any; an aborted task emits nothing more.
void stop_sse(AppState& state);

// The events URL of a configuration: base without trailing "/", then
// "/api/panels/", the panel id as stored, and "/events".
std::string events_url(const PanelConfig& config);

}  // namespace kp
