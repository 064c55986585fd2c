#pragma once
// The program's event sink: where the backend's results leave it. Bridge events
// go to the page, notifications to the desktop, and what the page has to say
// to the screen reader. The composition root
// provides the real one (the window plus the desktop notifier); tests
// substitute recording doubles.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kp {

struct Notification {
    std::string summary;
    std::string body;
    // Desktops show a critical notification even under Do Not Disturb, and
    // first in their queue; every other level keeps the server's default.
    bool critical = false;

    bool operator==(const Notification&) const = default;
};

// The desktop's notification server, as the page's announcer weighs it.
struct NotificationServer {
    bool present = false;
    std::string name;  // from GetServerInformation; empty when unknown
    // How many of the program's notifications it keeps and shows; 0 for all.
    int keeps = 0;
};

class EventSink {
  public:
    virtual ~EventSink() = default;

    // Delivers a bridge event to the page. Returns false when the name is not
    // acceptable; callers ignore the result.
    virtual bool emit(std::string_view name, const nlohmann::json& payload) = 0;

    // Hands a notification to the desktop without waiting; failures are ignored.
    virtual void notify(const Notification& notification) = 0;

    // Hands the page's text to the screen reader. `notified`: the text tells of
    // messages whose desktop notifications were raised; where a notification
    // server shows them, the screen reader reads those, and the text is dropped
    // so nothing is heard twice. Only the window speaks; other sinks drop it.
    virtual void announce(const std::string& /*text*/, bool /*notified*/) {}

    // Which notification server shows the notifications; none without a window.
    virtual NotificationServer notification_server() const { return {}; }
};

}  // namespace kp
