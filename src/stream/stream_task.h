#pragma once
// The stream task: one long-lived connection to the panel's event stream,
// reconnecting by itself after 1, 2, 4, 8, 16, then 30 s while attempts fail.

#include <cstdint>
#include <functional>
#include <memory>

#include "config/config.h"
#include "core/event_sink.h"
#include "stream/sse_framer.h"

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

class HttpClient;
class NoticeHold;
class SseLoop;

// The handle of one running stream. Destroying it aborts the task.
class StreamTask {
  public:
    // `config` and `sink` must outlive the task. Each attempt reads `config`
    // afresh, so a token saved while waiting is used from the next attempt on.
    // With `hold`, an id-only notice's notification waits there for the
    // page's completion of the notice.
    StreamTask(std::shared_ptr<HttpClient> client, const PanelConfig& config, EventSink& sink,
               std::unique_ptr<RetryTimer> timer, std::shared_ptr<NoticeHold> hold = nullptr);
    ~StreamTask();
    StreamTask(const StreamTask&) = delete;
    StreamTask& operator=(const StreamTask&) = delete;

    // Stops at once: the connection is closed, the wait dropped, and nothing is
    // emitted any more. Aborting a finished or aborted task does nothing.
    void abort();
    // Ends the attempt in flight at once as a failure with `reason`, which is
    // then reported like any other; the loop goes on as after any failure.
    // Between attempts it does nothing.
    void interrupt(const std::string& reason);
    // True once the task ended by itself because no server URL was configured.
    bool finished() const;

  private:
    std::shared_ptr<SseLoop> loop_;
};

// Hands one event to the page as the bridge event "sse-event" {data, event},
// then, for a "new" event, raises its notification, or with `hold`, holds an
// id-only notice's notification there until the page has completed it.
void forward_event(const SseEvent& event, EventSink& sink, NoticeHold* hold = nullptr);

// The events URL of a configuration: base without trailing "/", then
// "/api/panels/", the panel id as stored, and "/events".
std::string events_url(const PanelConfig& config);

}  // namespace kp
