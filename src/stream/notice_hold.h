#pragma once
// A notice that carries only a message's id would raise "[INFO] New
// Notification" with no text, whatever the message says. Its notification
// waits here while the page asks the server for the message; the server's
// answer, on its way back through the relay, gives the notification its
// level, title and text. If no answer comes within a few seconds, or the
// answer is not that message, the notice's own notification goes out:
// exactly one per notice, whatever happens.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_sink.h"
#include "core/owned.h"

namespace kp {

// The notice id whose completion a page request asks for: `path` is the
// panel's "next message after id - 1" path for `panel_id`
// ("/api/panels/" + encoded panel id + "/next?since=" + (id - 1)).
std::optional<std::uint64_t> completed_notice_id(std::string_view path, std::string_view panel_id);

class NoticeHold {
  public:
    // Long enough for a server's answer on an ordinary day, short enough that a
    // late notification still tells of a new message.
    static constexpr std::chrono::milliseconds kWait{4000};
    // More notices than this at once go out unheld, oldest first, as they
    // always did; a flood of them holds no more memory than this.
    static constexpr std::size_t kMaxHeld = 64;

    explicit NoticeHold(std::chrono::milliseconds wait = kWait) : wait_(wait) {}
    NoticeHold(const NoticeHold&) = delete;
    NoticeHold& operator=(const NoticeHold&) = delete;

    // Keeps the notice's own `notification` for notice `id` until it is
    // completed or the wait has passed; `sink` (which must outlive the hold,
    // or the hold be destroyed first) then gets one notification.
    void hold(std::uint64_t id, Notification notification, EventSink& sink);

    bool holds(std::uint64_t id) const;
    std::size_t held() const { return entries_.size(); }

    // The server answered the completion of notice `id`: `answer` is its text,
    // or nothing when the request failed. The notification held longest for
    // that id goes out now: the answer's message when the answer is the
    // message with that id, otherwise the notice's own.
    void complete(std::uint64_t id, const std::optional<std::string>& answer);

  private:
    struct Entry {
        std::uint64_t id;
        Notification notification;
        EventSink* sink;
        SourcePtr timeout;
        NoticeHold* owner = nullptr;
    };
    static gboolean on_timeout(gpointer entry) noexcept;
    void release(std::list<Entry>::iterator entry, const Notification& notification);

    std::chrono::milliseconds wait_;
    // Oldest first; list nodes stay put, so each timeout can point at its own.
    std::list<Entry> entries_;
};

}  // namespace kp
