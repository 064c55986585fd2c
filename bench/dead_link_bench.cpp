// Prints how long a stream connection that goes silent (no FIN, no RST: the
// peer's packets are simply dropped) takes to be reported as failed, and how
// long until the loop is connected again once the link is back. Run by
// bench/dead_link.sh, which puts the server in a network namespace and passes
// the commands that cut and restore its link:
//   dead_link_bench URL CUT_COMMAND RESTORE_COMMAND
// As at a panel start, a relayed call runs first, so the stream reuses that
// call's pooled connection.

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/event_sink.h"
#include "http/http_client.h"
#include "relay/relay.h"
#include "stream/stream_task.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class LinkWatch : public kp::EventSink {
  public:
    LinkWatch(std::string cut, std::string restore, GMainLoop* loop)
        : cut_(std::move(cut)), restore_(std::move(restore)), loop_(loop) {}

    bool emit(std::string_view name, const nlohmann::json& payload) override {
        if (name == "sse-event" && !cut_done_) {
            cut_done_ = true;
            std::printf("stream open; cutting the link\n");
            std::fflush(stdout);
            if (std::system(cut_.c_str()) != 0)
                std::printf("cut command failed\n");
            cut_at_ = Clock::now();
        } else if (name == "sse-error" && !reported_) {
            reported_ = true;
            std::printf("[figure] silent link reported as failed after %.1f s: %s\n",
                        seconds_since(cut_at_), payload.get<std::string>().c_str());
            std::fflush(stdout);
            if (std::system(restore_.c_str()) != 0)
                std::printf("restore command failed\n");
        } else if (name == "sse-event" && reported_) {
            std::printf("[figure] connected again %.1f s after the cut\n", seconds_since(cut_at_));
            g_main_loop_quit(loop_);
        }
        return true;
    }
    void notify(const kp::Notification& /*notification*/) override {}

  private:
    std::string cut_;
    std::string restore_;
    GMainLoop* loop_;
    bool cut_done_ = false;
    bool reported_ = false;
    Clock::time_point cut_at_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s URL CUT_COMMAND RESTORE_COMMAND\n", argv[0]);
        return 2;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto client = kp::make_http_client().value();
    kp::PanelConfig config;
    config.kolvane_url = argv[1];
    LinkWatch watch(argv[2], argv[3], loop);
    std::unique_ptr<kp::StreamTask> stream;
    kp::RelayQueue relay_calls;
    kp::api_request(relay_calls, *client, config, "GET", "/api/panels/settings", std::nullopt,
                    [&](const kp::Result<std::string>&) {
                        stream = std::make_unique<kp::StreamTask>(client, config, watch,
                                                                  kp::make_retry_timer());
                    });
    // Bounded, should the link never be reported.
    g_timeout_add_seconds(
        600,
        [](gpointer main_loop) -> gboolean {
            std::printf("no failure reported within 600 s\n");
            g_main_loop_quit(static_cast<GMainLoop*>(main_loop));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    stream.reset();
    g_main_loop_unref(loop);
    return 0;
}
