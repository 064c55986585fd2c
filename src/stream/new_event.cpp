#include "stream/new_event.h"

#include <string>
#include <utility>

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

std::optional<std::uint64_t> notice_id(const nlohmann::json& record) {
    if (!record.is_object())
        return std::nullopt;
    const auto id = record.find("id");
    // A negative id is read as signed; only a positive one names a message.
    if (id == record.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0)
        return std::nullopt;
    const auto message = record.find("message");
    const bool has_text = message != record.end() && !message->is_null() &&
                          !(message->is_string() && message->get_ref<const std::string&>().empty());
    if (has_text)
        return std::nullopt;
    return id->get<std::uint64_t>();
}

}  // namespace

std::optional<Notification> new_event_notification(std::string_view data) {
    auto read = read_new_event(data);
    if (!read)
        return std::nullopt;
    return std::move(read->notification);
}

std::optional<NewEventNotification> read_new_event(std::string_view data) {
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
    return NewEventNotification{Notification{"[" + level + "] " + title, body, level == "CRITICAL"},
                                notice_id(record)};
}

}  // namespace kp
