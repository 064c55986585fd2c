#include "stream/new_event.h"

#include <string>

#include <nlohmann/json.hpp>

#include "core/unicode_case.h"

namespace kp {

namespace {

// The member as text when it is a JSON string; any other type counts as missing.
std::string string_member(const nlohmann::json& record, const char* name, std::string fallback) {
    if (!record.is_object())
        return fallback;
    const auto member = record.find(name);
    if (member == record.end() || !member->is_string())
        return fallback;
    return member->get<std::string>();
}

}  // namespace

std::optional<Notification> new_event_notification(std::string_view data) {
    // Strict JSON: white space may surround the value, nothing else may follow.
    // The JSON library skips a leading byte-order mark; strict JSON has none.
    if (data.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    const nlohmann::json record =
        nlohmann::json::parse(data, /*cb=*/nullptr, /*allow_exceptions=*/false);
    if (record.is_discarded())
        return std::nullopt;
    const std::string title = string_member(record, "title", "New Notification");
    const std::string body = string_member(record, "message", "");
    const std::string level = upper_case(string_member(record, "level", "info"));
    return Notification{"[" + level + "] " + title, body};
}

}  // namespace kp
