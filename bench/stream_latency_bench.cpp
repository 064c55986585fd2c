// Prints how long a "new" event takes from the server to the desktop
// notification: the time from asking the mock server to push the event to
// EventSink::notify being called in this process, with the whole path in
// between (socket, curl, the GLib loop, framing, notification rule). The push
// request itself is part of the figure, so the round trip of a plain relayed
// request is printed beside it for comparison.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/unit/main_loop.h"
#include "../tests/unit/mock_server.h"
#include "bridge/bridge.h"
#include "core/event_sink.h"
#include "http/http_client.h"
#include "relay/relay.h"
#include "stream/stream_task.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSamples = 300;

class TimingApp : public kp::EventSink {
  public:
    bool emit(std::string_view name, const nlohmann::json& /*payload*/) override {
        if (name == "sse-event")
            ++events;
        return true;
    }
    void notify(const kp::Notification& /*notification*/) override {
        last_notified = Clock::now();
        ++notifications;
    }
    int events = 0;
    int notifications = 0;
    Clock::time_point last_notified;
};

double micros(Clock::duration span) {
    return std::chrono::duration<double, std::micro>(span).count();
}

void print_figures(const char* what, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double share) {
        return samples[static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1))];
    };
    std::printf("%-44s median %8.1f us   p90 %8.1f us   p99 %8.1f us   max %8.1f us\n", what,
                at(0.5), at(0.9), at(0.99), samples.back());
}

// Starts a push of one "new" event from the loop, without blocking it.
void push_new_event(kp::HttpClient& client, const std::string& server, int id) {
    const nlohmann::json body = {
        {"event", "new"},
        {"data", {{"id", id}, {"level", "warning"}, {"title", "Disk"}, {"message", "92% full"}}}};
    kp::HttpRequest request;
    request.method = "POST";
    request.url = server + "/_mock/push";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
    client.start(request, {});
}

}  // namespace

int main() {
    const kp::test::MockServer server;
    auto client = kp::make_http_client();
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().c_str());
        return 1;
    }
    auto state = std::make_shared<kp::Backend>(kp::Backend{.client = client.value()});
    state->config.kolvane_url = server.url();
    state->config.api_token = "bench";

    TimingApp app;
    kp::start_sse(*state, app);
    if (!kp::test::run_until([&] { return app.events > 0 && server.open_streams() == 1; })) {
        std::fprintf(stderr, "the stream did not open\n");
        return 1;
    }

    std::vector<double> delivery;
    for (int i = 1; i <= kSamples; ++i) {
        const Clock::time_point asked = Clock::now();
        push_new_event(*state->client, server.url(), i);
        if (!kp::test::run_until([&] { return app.notifications == i; })) {
            std::fprintf(stderr, "event %d never arrived\n", i);
            return 1;
        }
        delivery.push_back(micros(app.last_notified - asked));
    }

    std::vector<double> round_trip;
    for (int i = 0; i < kSamples; ++i) {
        bool answered = false;
        const Clock::time_point asked = Clock::now();
        Clock::time_point done;
        kp::api_request(state->relay_calls, *state->client, state->config, "GET",
                        "/api/panels/max-id", std::nullopt,
                        [&](const kp::Result<std::string>& /*answer*/) {
                            done = Clock::now();
                            answered = true;
                        });
        if (!kp::test::run_until([&] { return answered; }))
            return 1;
        round_trip.push_back(micros(done - asked));
    }
    kp::stop_sse(*state);

    std::printf("stream latency over loopback, %d samples each\n", kSamples);
    print_figures("push asked -> notify called (upper bound)", delivery);
    print_figures("relayed GET round trip (push request cost)", round_trip);
    return 0;
}
