#pragma once
// An event sink that writes down every bridge event, notification and announcement,
// in one list so that their order is visible too.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_sink.h"

namespace kp::test {

class RecordingSink : public EventSink {
  public:
    bool emit(std::string_view name, const nlohmann::json& payload) override {
        calls.push_back(std::string(name) + " " + payload.dump());
        return true;
    }
    void notify(const Notification& note) override {
        calls.push_back(notification(note.summary, note.body) +
                        (note.critical ? " (critical)" : ""));
    }

    void announce(const std::string& text, bool notified) override {
        calls.push_back("announce " + text + (notified ? " (notified)" : ""));
    }

    NotificationServer notification_server() const override { return server; }

    static std::string notification(const std::string& summary, const std::string& body) {
        return "notify " + summary + " | " + body;
    }

    std::vector<std::string> calls;
    NotificationServer server;
};

}  // namespace kp::test
