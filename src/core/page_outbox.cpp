#include "core/page_outbox.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kp {
namespace {

bool is_new_message(std::string_view name, const nlohmann::json& payload) {
    return name == "sse-event" && payload.is_object() && payload.value("event", "") == "new";
}

std::string dump(const nlohmann::json& value) {
    // Invalid UTF-8 must not throw; the page gets U+FFFD.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void PageOutbox::push(std::string_view name, const nlohmann::json& payload) {
    Event event{++arrivals_, std::string(name), payload};
    if (listening_)
        outbox_.push_back(std::move(event));
    else if (is_new_message(event.name, event.payload))
        hold(std::move(event));
}

// Kept in the order of arrival, whichever way an event came here.
void PageOutbox::hold(Event event) {
    event.payload["replayed"] = true;
    const auto later =
        std::upper_bound(held_.begin(), held_.end(), event.order,
                         [](std::uint64_t order, const Event& held) { return order < held.order; });
    held_.insert(later, std::move(event));
    while (held_.size() > kMaxHeld) {
        held_.pop_front();
        ++dropped_;
    }
}

std::optional<std::string> PageOutbox::take_batch() {
    if (delivering_ || outbox_.empty())
        return std::nullopt;
    std::string batch = "[";
    for (std::size_t i = 0; i < kMaxBatch && !outbox_.empty(); ++i) {
        if (i > 0)
            batch += ',';
        Event& event = outbox_.front();
        batch += '[' + dump(nlohmann::json(event.name)) + ',' + dump(event.payload) + ']';
        if (is_new_message(event.name, event.payload))
            in_flight_.push_back(std::move(event));
        outbox_.pop_front();
    }
    batch += ']';
    delivering_ = true;
    return batch;
}

void PageOutbox::delivered() {
    delivering_ = false;
    in_flight_.clear();
}

void PageOutbox::failed() {
    delivering_ = false;
    for (Event& event : in_flight_)
        hold(std::move(event));
    in_flight_.clear();
}

void PageOutbox::page_gone() {
    listening_ = false;
    for (Event& event : std::exchange(outbox_, {})) {
        if (is_new_message(event.name, event.payload))
            hold(std::move(event));
    }
}

void PageOutbox::page_listening() {
    listening_ = true;
    std::deque<Event> merged;
    std::merge(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()),
               std::make_move_iterator(outbox_.begin()), std::make_move_iterator(outbox_.end()),
               std::back_inserter(merged),
               [](const Event& a, const Event& b) { return a.order < b.order; });
    held_.clear();
    outbox_ = std::move(merged);
}

}  // namespace kp
