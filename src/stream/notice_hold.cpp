#include "stream/notice_hold.h"

#include <charconv>
#include <limits>
#include <utility>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "stream/new_event.h"

namespace kp {

namespace {

constexpr std::string_view kPanelsPrefix = "/api/panels/";
constexpr std::string_view kNextQuery = "/next?since=";

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end)
        return std::nullopt;
    return value;
}

// Whether the answer is the message with id `id`: the server's record, not
// the page's word for it.
bool is_message(const nlohmann::json& answer, std::uint64_t id) {
    if (!answer.is_object())
        return false;
    const auto found = answer.find("id");
    return found != answer.end() && found->is_number_unsigned() &&
           found->get<std::uint64_t>() == id;
}

}  // namespace

std::optional<std::uint64_t> completed_notice_id(std::string_view path, std::string_view panel_id) {
    if (!path.starts_with(kPanelsPrefix))
        return std::nullopt;
    path.remove_prefix(kPanelsPrefix.size());
    const std::size_t query = path.find(kNextQuery);
    if (query == std::string_view::npos)
        return std::nullopt;
    const std::string segment(path.substr(0, query));
    const GText panel(g_uri_unescape_string(segment.c_str(), nullptr));
    if (!panel || panel_id != panel.get())
        return std::nullopt;
    const std::optional<std::uint64_t> since = decimal(path.substr(query + kNextQuery.size()));
    if (!since || *since == std::numeric_limits<std::uint64_t>::max())
        return std::nullopt;
    return *since + 1;
}

void NoticeHold::hold(std::uint64_t id, Notification notification, EventSink& sink) {
    if (entries_.size() == kMaxHeld)
        release(entries_.begin(), entries_.front().notification);
    entries_.push_back(Entry{id, std::move(notification), &sink, nullptr});
    Entry& entry = entries_.back();
    entry.timeout.reset(g_timeout_source_new(static_cast<guint>(wait_.count())));
    g_source_set_callback(entry.timeout.get(), &NoticeHold::on_timeout, &entry, nullptr);
    entry.owner = this;
    g_source_attach(entry.timeout.get(), nullptr);
}

bool NoticeHold::holds(std::uint64_t id) const {
    for (const Entry& entry : entries_) {
        if (entry.id == id)
            return true;
    }
    return false;
}

void NoticeHold::complete(std::uint64_t id, const std::optional<std::string>& answer) {
    auto entry = entries_.begin();
    while (entry != entries_.end() && entry->id != id)
        ++entry;
    if (entry == entries_.end())
        return;
    std::optional<Notification> completed;
    if (answer) {
        const nlohmann::json record = nlohmann::json::parse(*answer, nullptr, false);
        if (is_message(record, id))
            completed = new_event_notification(*answer);
    }
    release(entry, completed ? *completed : entry->notification);
}

gboolean NoticeHold::on_timeout(gpointer data) noexcept {
    auto* entry = static_cast<Entry*>(data);
    fence_exceptions("sending a notification", [&] {
        NoticeHold& hold = *entry->owner;
        for (auto at = hold.entries_.begin(); at != hold.entries_.end(); ++at) {
            if (&*at == entry)
                return hold.release(at, at->notification);
        }
    });
    return G_SOURCE_REMOVE;
}

void NoticeHold::release(std::list<Entry>::iterator entry, const Notification& notification) {
    // Taken out first: the sink may be slow or throw, and the entry's timeout
    // must be gone before anything else can run.
    EventSink& sink = *entry->sink;
    const Notification sent = notification;
    entries_.erase(entry);
    sink.notify(sent);
}

}  // namespace kp
