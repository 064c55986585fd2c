#pragma once
// Bridge events on their way to the page, kept while no page listens. A page
// whose web process dies is reloaded, and the messages the stream brought in
// the meantime must still reach its feed: they wait here and go to the page
// once it has subscribed again (its start_sse), marked "replayed" so that a
// record the page had already stored is not stored twice. Only "new" events
// are kept: the reloaded page's own stream brings its hello and its failures.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kp {

class PageOutbox {
  public:
    // At most this many events are kept for a page that is gone; beyond it the
    // oldest go (a page gone that long has its catch-up).
    static constexpr std::size_t kMaxHeld = 1000;
    // Events per call into the page.
    static constexpr std::size_t kMaxBatch = 512;

    // An event to deliver: queued while the page listens, kept while it does
    // not (a "new" one), dropped otherwise.
    void push(std::string_view name, const nlohmann::json& payload);

    // The next call's events as the JSON text of [[name, payload], ...], or
    // nothing when none waits or a call is still out.
    std::optional<std::string> take_batch();
    // The call ran in the page.
    void delivered();
    // The call did not run to its end (the page's process went): its "new"
    // events are kept for the next page, in the order they came.
    void failed();

    // The page went away (its process ended, or it started loading anew).
    void page_gone();
    // The page has subscribed: what was kept goes to it first.
    void page_listening();

    bool listening() const { return listening_; }
    bool delivering() const { return delivering_; }
    std::size_t held() const { return held_.size(); }
    // How many kept events were dropped for the limit since the last call.
    std::size_t take_dropped() { return std::exchange(dropped_, 0); }

  private:
    struct Event {
        std::uint64_t order = 0;  // of arrival
        std::string name;
        nlohmann::json payload;
    };
    void hold(Event event);

    std::deque<Event> outbox_;
    std::deque<Event> held_;
    std::vector<Event> in_flight_;
    bool listening_ = false;
    bool delivering_ = false;
    std::size_t dropped_ = 0;
    std::uint64_t arrivals_ = 0;
};

}  // namespace kp
