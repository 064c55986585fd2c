#pragma once
// An AppHandle that remembers what the backend sent to the page and the desktop.

#include <string>
#include <vector>

#include "core/app_handle.h"

namespace kp::test {

struct Emitted {
    std::string name;
    nlohmann::json payload;
};

struct Notification {
    std::string summary;
    std::string body;
};

class RecordingApp : public AppHandle {
public:
    std::vector<Emitted> events;
    std::vector<Notification> notifications;

    bool emit(std::string_view name, const nlohmann::json& payload) override {
        events.push_back({std::string(name), payload});
        return true;
    }
    void notify(const std::string& summary, const std::string& body) override {
        notifications.push_back({summary, body});
    }
};

}  // namespace kp::test
