#include "notify/notify.h"

#include <glib.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace kp {

namespace {

struct GFreeDeleter {
    void operator()(gchar* text) const { g_free(text); }
};

// The member as text when it is a JSON string; any other type counts as missing.
std::string string_member(const nlohmann::json& record, const char* name, std::string fallback) {
    if (!record.is_object())
        return fallback;
    const auto member = record.find(name);
    if (member == record.end() || !member->is_string())
        return fallback;
    return member->get<std::string>();
}

// Full Unicode upper-casing, so one character may become several (ß -> SS).
// GLib stops at a NUL, so a text holding one is mapped piece by piece.
std::string to_upper(std::string_view text) {
    std::string upper;
    while (true) {
        const std::size_t nul = text.find('\0');
        const std::string_view piece = text.substr(0, nul);
        const std::unique_ptr<gchar, GFreeDeleter> mapped(
            g_utf8_strup(piece.data(), static_cast<gssize>(piece.size())));
        upper.append(mapped.get());
        if (nul == std::string_view::npos)
            break;
        upper.push_back('\0');
        text.remove_prefix(nul + 1);
    }
    return upper;
}

}  // namespace

void notify_new_event(std::string_view data, AppHandle& app) {
    // Strict JSON: white space may surround the value, nothing else may follow.
    const nlohmann::json record =
        nlohmann::json::parse(data, /*cb=*/nullptr, /*allow_exceptions=*/false);
    if (record.is_discarded())
        return;
    const std::string title = string_member(record, "title", "New Notification");
    const std::string body = string_member(record, "message", "");
    const std::string level = to_upper(string_member(record, "level", "info"));
    app.notify("[" + level + "] " + title, body);
}

}  // namespace kp
