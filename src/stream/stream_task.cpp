#include "stream/stream_task.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_client.h"
#include "http/status_text.h"
#include "http/url.h"
#include "stream/new_event.h"
#include "stream/notice_hold.h"

namespace kp {
namespace {

constexpr std::uint64_t kMaxRetryDelaySeconds = 30;

// No overall time-out: events may be hours apart. TCP keep-alive probes an idle
// connection instead (after 60 s, then every 10 s), so a link that died without
// a word (a suspended laptop, a dropped NAT entry) is reported within about two
// minutes and the loop reconnects; otherwise the page would show the stream as
// connected for ever and miss every message.
constexpr HttpLimits kStreamLimits{std::chrono::seconds(30), std::chrono::seconds(0), true};

class GlibRetryTimer final : public RetryTimer {
  public:
    GlibRetryTimer() = default;
    ~GlibRetryTimer() override { disarm(); }
    GlibRetryTimer(const GlibRetryTimer&) = delete;
    GlibRetryTimer& operator=(const GlibRetryTimer&) = delete;

    void arm(std::uint64_t seconds, std::function<void()> fire) override {
        disarm();
        fire_ = std::move(fire);
        // Not g_timeout_add_seconds: it rounds to shared whole-second ticks and
        // may fire a good part of a second early, so a 1 s wait could be 0.2 s.
        const std::uint64_t limit = std::numeric_limits<guint>::max() / 1000;
        const auto interval_ms = static_cast<guint>(std::min(seconds, limit) * 1000);
        source_id_ = g_timeout_add(interval_ms, &GlibRetryTimer::on_due, this);
    }

    void disarm() override {
        if (source_id_ != 0)
            g_source_remove(std::exchange(source_id_, 0));
        fire_ = nullptr;
    }

  private:
    static gboolean on_due(gpointer self) noexcept {
        auto* timer = static_cast<GlibRetryTimer*>(self);
        timer->source_id_ = 0;
        // The call may destroy the timer: nothing of it is touched afterwards.
        const std::function<void()> fire = std::exchange(timer->fire_, nullptr);
        try {
            fire();
        } catch (const std::exception& error) {
            g_warning("stream retry failed: %s", error.what());
        } catch (...) {
            g_warning("stream retry failed");
        }
        return G_SOURCE_REMOVE;
    }

    guint source_id_ = 0;
    std::function<void()> fire_;
};

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// The media type of a Content-Type that is not an event stream, without its
// parameters; nothing when it is one or when the answer named no type.
std::optional<std::string> foreign_media_type(std::string_view content_type) {
    std::string_view type = content_type.substr(0, content_type.find(';'));
    while (!type.empty() && is_space(type.front()))
        type.remove_prefix(1);
    while (!type.empty() && is_space(type.back()))
        type.remove_suffix(1);
    constexpr std::string_view kEventStream = "text/event-stream";
    if (type.empty() || (type.size() == kEventStream.size() &&
                         g_ascii_strncasecmp(type.data(), kEventStream.data(), type.size()) == 0))
        return std::nullopt;
    constexpr std::size_t kLongest = 100;  // a hostile header stays a short line
    return std::string(type.substr(0, kLongest));
}

std::string status_failure(long status) {
    const std::string_view reason = reason_phrase(status);
    return "SSE HTTP " + std::to_string(status) + " " +
           std::string(reason.empty() ? "<unknown status code>" : reason);
}

}  // namespace

// The running body of a stream task. Its callbacks hold it only weakly and lock
// it for their duration, so a handler that stops the task (say, a page command
// run from inside an emit) never pulls the loop or its framer out from under
// the code that is still running.
class SseLoop : public std::enable_shared_from_this<SseLoop> {
  public:
    SseLoop(std::shared_ptr<HttpClient> client, const PanelConfig& config, EventSink& sink,
            std::unique_ptr<RetryTimer> timer, std::shared_ptr<NoticeHold> hold)
        : config_(config),
          sink_(sink),
          hold_(std::move(hold)),
          client_(std::move(client)),
          timer_(std::move(timer)) {}

    void attempt();
    void abort();
    void interrupt(const std::string& reason);
    bool finished() const { return finished_; }

  private:
    bool on_head(long status, std::string_view content_type);
    bool on_data(std::string_view chunk);
    void on_done(const Status& status);
    void emit(std::string_view name, const nlohmann::json& payload);

    // Plain references: their owner owns this task too and outlives it; a
    // counted reference from here would be a cycle.
    const PanelConfig& config_;
    EventSink& sink_;
    std::shared_ptr<NoticeHold> hold_;
    std::shared_ptr<HttpClient> client_;
    std::unique_ptr<RetryTimer> timer_;
    std::uint64_t retry_delay_ = 1;
    std::optional<TransferId> transfer_;
    std::string url_;  // of the attempt in flight
    // Per attempt: created when it starts, dropped with its pending text when
    // it ends, so an unfinished event is never forwarded.
    std::unique_ptr<SseFramer> framer_;
    // Why the attempt was stopped from inside a handler.
    std::optional<std::string> failure_;
    bool finished_ = false;
    bool aborted_ = false;
};

void SseLoop::attempt() {
    if (aborted_)
        return;
    // A copy per attempt: a token saved while waiting is used from now on.
    const PanelConfig config = config_;
    if (config.kolvane_url.empty()) {
        finished_ = true;
        return;
    }
    // The framer lives inside this loop, which its caller holds locked.
    framer_ = std::make_unique<SseFramer>(
        [this](const SseEvent& event) { forward_event(event, sink_, hold_.get()); });
    failure_.reset();

    HttpRequest request;
    request.url = events_url(config);
    url_ = request.url;
    request.headers = {{"Authorization", "Bearer " + config.api_token},
                       {"Accept", "text/event-stream"},
                       {"Cache-Control", "no-cache"}};
    request.limits = kStreamLimits;

    const std::weak_ptr<SseLoop> weak = weak_from_this();
    HttpHandlers handlers;
    handlers.on_head = [weak](long status, std::string_view content_type) {
        const auto self = weak.lock();
        return self && self->on_head(status, content_type);
    };
    handlers.on_data = [weak](std::string_view chunk) {
        const auto self = weak.lock();
        return self && self->on_data(chunk);
    };
    handlers.on_done = [weak](const Status& status) {
        if (const auto self = weak.lock())
            self->on_done(status);
    };
    transfer_ = client_->start(request, std::move(handlers));
}

void SseLoop::abort() {
    if (aborted_)
        return;
    aborted_ = true;
    if (transfer_)
        client_->cancel(*std::exchange(transfer_, std::nullopt));
    timer_->disarm();
}

void SseLoop::interrupt(const std::string& reason) {
    if (aborted_ || !transfer_)
        return;
    client_->cancel(*std::exchange(transfer_, std::nullopt));
    failure_ = reason;
    on_done(success());
}

bool SseLoop::on_head(long status, std::string_view content_type) {
    if (status < 200 || status > 299) {
        failure_ = status_failure(status);
        return false;
    }
    // A proxy serving its site's index for unknown paths, or a captive portal,
    // answers 200 with a page that "ends normally": without this the loop
    // would retry every second for ever, saying nothing.
    if (const std::optional<std::string> wrong = foreign_media_type(content_type)) {
        failure_ = "error decoding response body for url (" + masked_url(url_) +
                   "): the server answered with a web page (" + *wrong +
                   "), not an event stream: check the server URL";
        return false;
    }
    return true;
}

bool SseLoop::on_data(std::string_view chunk) {
    // A chunk is always framed to its end, even when an emit aborts the task.
    const Status fed = framer_->feed(chunk);
    if (!fed) {
        failure_ = fed.error();
        return false;
    }
    return !aborted_;
}

void SseLoop::on_done(const Status& status) {
    transfer_.reset();
    framer_.reset();
    if (aborted_)
        return;

    const Status outcome =
        failure_ ? Status(Error{*std::exchange(failure_, std::nullopt)}) : status;
    if (outcome) {
        retry_delay_ = 1;
    } else {
        const std::string line = "[SSE] Error: " + outcome.error() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        emit("sse-error", outcome.error());
        if (aborted_)
            return;
    }
    emit("sse-disconnected", nullptr);
    if (aborted_)
        return;

    const std::uint64_t wait = retry_delay_;
    retry_delay_ = std::min(retry_delay_ * 2, kMaxRetryDelaySeconds);
    timer_->arm(wait, [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->attempt();
    });
}

void SseLoop::emit(std::string_view name, const nlohmann::json& payload) {
    // A failed emit changes nothing: the loop goes on as if it was delivered.
    try {
        (void)sink_.emit(name, payload);
    } catch (const std::exception& error) {
        g_warning("emitting %.*s failed: %s", static_cast<int>(name.size()), name.data(),
                  error.what());
    } catch (...) {
        g_warning("emitting %.*s failed", static_cast<int>(name.size()), name.data());
    }
}

std::unique_ptr<RetryTimer> make_retry_timer() {
    return std::make_unique<GlibRetryTimer>();
}

StreamTask::StreamTask(std::shared_ptr<HttpClient> client, const PanelConfig& config,
                       EventSink& sink, std::unique_ptr<RetryTimer> timer,
                       std::shared_ptr<NoticeHold> hold)
    : loop_(std::make_shared<SseLoop>(std::move(client), config, sink, std::move(timer),
                                      std::move(hold))) {
    loop_->attempt();
}

StreamTask::~StreamTask() {
    abort();
}

void StreamTask::abort() {
    loop_->abort();
}

void StreamTask::interrupt(const std::string& reason) {
    // Held for the call: reporting the failure may end the task's owner.
    const std::shared_ptr<SseLoop> loop = loop_;
    loop->interrupt(reason);
}

bool StreamTask::finished() const {
    return loop_->finished();
}

void forward_event(const SseEvent& event, EventSink& sink, NoticeHold* hold) {
    const nlohmann::json payload = {{"data", event.data}, {"event", event.name}};
    (void)sink.emit("sse-event", payload);  // a failed emit loses only this event
    // Only "new" exactly as written raises a notification, and only after the
    // page has been handed the event.
    if (event.name != "new")
        return;
    std::optional<NewEventNotification> read = read_new_event(event.data);
    if (!read)
        return;
    if (hold != nullptr && read->notice_id) {
        hold->hold(*read->notice_id, std::move(read->notification), sink);
        return;
    }
    sink.notify(read->notification);
}

std::string events_url(const PanelConfig& config) {
    return join_server_url(config.kolvane_url, "/api/panels/" + config.panel_id + "/events");
}

}  // namespace kp
