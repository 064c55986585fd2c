#include "stream/stream_task.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <iostream>

#include "failure_peers.h"
#include "http/http_client.h"
#include "main_loop.h"
#include "mock_server.h"
#include "recording_sink.h"
#include "relay/relay.h"
#include "slow_resolver.h"

namespace kp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::recorded_header;

// A retry clock the test fires by hand; it remembers every wait asked for.
struct FakeClock {
    std::vector<std::uint64_t> waits;
    std::function<void()> pending;

    bool waiting() const { return static_cast<bool>(pending); }
    void fire() { std::exchange(pending, nullptr)(); }
};

class FakeTimer : public RetryTimer {
  public:
    explicit FakeTimer(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}
    ~FakeTimer() override { disarm(); }
    FakeTimer(const FakeTimer&) = delete;
    FakeTimer& operator=(const FakeTimer&) = delete;

    void arm(std::uint64_t seconds, std::function<void()> fire) override {
        clock_->waits.push_back(seconds);
        clock_->pending = std::move(fire);
    }
    void disarm() override { clock_->pending = nullptr; }

  private:
    std::shared_ptr<FakeClock> clock_;
};

std::string to_hex(std::string_view bytes) {
    std::string hex;
    for (const char c : bytes) {
        constexpr const char* kDigits = "0123456789abcdef";
        hex.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
        hex.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
    }
    return hex;
}

// Captures standard error for the life of a test, also when it fails early.
class StderrCapture {
  public:
    StderrCapture() { testing::internal::CaptureStderr(); }
    ~StderrCapture() { (void)take(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string take() {
        if (!capturing_)
            return {};
        capturing_ = false;
        return testing::internal::GetCapturedStderr();
    }

  private:
    bool capturing_ = true;
};

// Every socket of this process connected to `port` on loopback.
std::vector<int> sockets_to(int port) {
    std::vector<int> found;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return found;
    while (const dirent* entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (fd > 2 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
            found.push_back(fd);
        }
    }
    closedir(fds);
    return found;
}

struct KeepAlive {
    int enabled = 0;
    int idle = 0;
    int interval = 0;
    int count = 0;
};

KeepAlive keepalive_of(int fd) {
    KeepAlive k;
    socklen_t size = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &k.enabled, &size);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle, &size);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, &size);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, &size);
    return k;
}

// What owns a stream task in the program, reduced to what the task needs.
struct StreamState {
    std::shared_ptr<HttpClient> client;
    RelayQueue relay_calls;
    PanelConfig config;
    std::unique_ptr<StreamTask> stream_task;
};

void start_sse(StreamState& state, EventSink& sink, std::unique_ptr<RetryTimer> timer) {
    state.stream_task.reset();
    state.stream_task =
        std::make_unique<StreamTask>(state.client, state.config, sink, std::move(timer));
}

void stop_sse(StreamState& state) {
    state.stream_task.reset();
}

class Stream : public testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<test::MockServer>(); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        server_->reset();
        state_.config.kolvane_url = server_->url() + "//";
        state_.config.api_token = "tok";
    }
    void TearDown() override { stop_sse(state_); }

    void start() { start_sse(state_, app_, std::make_unique<FakeTimer>(clock_)); }

    std::string events_path() const { return "/api/panels/" + state_.config.panel_id + "/events"; }
    json event_requests() const { return server_->requests(events_path()); }

    bool wait_for_requests(std::size_t count) const {
        return test::run_until([&] { return event_requests().size() >= count; });
    }
    bool wait_for_open_stream() const {
        return test::run_until([&] { return server_->open_streams() == 1; });
    }
    // Waits until the attempt has ended and the task asked for its retry wait.
    bool wait_for_retry() {
        return test::run_until([&] { return clock_->waiting(); });
    }

    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const std::string& call : app_.calls)
            names.push_back(call.substr(0, call.find(' ')));
        return names;
    }

    static std::unique_ptr<test::MockServer> server_;
    // Failed attempts write to standard error; keep the test output readable.
    StderrCapture stderr_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    test::RecordingSink app_;
    StreamState state_{make_http_client().value(), RelayQueue(), PanelConfig{}, nullptr};
};

std::unique_ptr<test::MockServer> Stream::server_;

TEST_F(Stream, SendsExactlyTheThreeHeadersInOrder) {
    start();
    ASSERT_TRUE(wait_for_requests(1));
    const json request = event_requests().at(0);
    EXPECT_EQ(request.at("method"), "GET");
    EXPECT_EQ(request.at("path"), "/api/panels/panel-1/events");
    std::vector<std::pair<std::string, std::string>> ours;
    int accepts = 0;
    for (const auto& header : request.at("headers")) {
        const std::string name = header.at(0);
        if (g_ascii_strcasecmp(name.c_str(), "Accept") == 0)
            ++accepts;
        if (name == "Authorization" || name == "Accept" || name == "Cache-Control") {
            ours.emplace_back(name, header.at(1));
        }
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Authorization", "Bearer tok"},
        {"Accept", "text/event-stream"},
        {"Cache-Control", "no-cache"}};
    EXPECT_EQ(ours, expected);
    EXPECT_EQ(accepts, 1);
    EXPECT_EQ(recorded_header(request, "User-Agent"), std::nullopt);
    EXPECT_EQ(recorded_header(request, "Last-Event-ID"), std::nullopt);
    EXPECT_EQ(request.at("body"), "");
}

TEST_F(Stream, ProbesItsIdleLinkAlsoOnAReusedConnection) {
    // As at a panel start: a relayed call leaves a pooled connection that the
    // stream then reuses.
    bool relayed = false;
    HttpRequest settings;
    settings.url = server_->url() + "/api/panels/settings";
    state_.client->start(settings, {nullptr, nullptr, [&](const Status&) { relayed = true; }});
    ASSERT_TRUE(test::run_until([&] { return relayed; }));
    const std::vector<int> pooled = sockets_to(std::stoi(server_->port()));
    ASSERT_EQ(pooled.size(), 1U);

    start();
    ASSERT_TRUE(wait_for_open_stream());
    const std::vector<int> open = sockets_to(std::stoi(server_->port()));
    ASSERT_FALSE(open.empty());
    for (const int fd : open) {
        const KeepAlive k = keepalive_of(fd);
        EXPECT_EQ(k.enabled, 1) << fd;
        EXPECT_LE(k.idle, 60) << fd;
        EXPECT_LE(k.interval, 10) << fd;
        // Idle time plus every unanswered probe: about two minutes in all.
        EXPECT_LE(k.idle + k.interval * k.count, 120) << fd;
    }
}

TEST_F(Stream, NoStepWaitsForASlowNameLookup) {
    // Each step runs on the loop while a look-up is held up on curl's resolver
    // thread; a step that waited for it could not return before the release.
    const std::string slow_base = std::string("http://") + test::kSlowHost + ":" + server_->port();
    state_.config.kolvane_url = slow_base;
    std::optional<TransferId> relayed;
    const std::function<void()> stream = [&] { start(); };
    const std::function<void()> relay = [&] {
        HttpRequest request;
        request.url = slow_base + "/api/panels/settings";
        relayed = state_.client->start(request, {});
    };
    const std::function<void()> stream_and_relay = [&] {
        start();
        api_request(state_.relay_calls, *state_.client, state_.config, "GET", "/api/panels/max-id",
                    std::nullopt, [](const Result<std::string>&) {});
    };
    struct Case {
        const char* name;
        std::function<void()> begin;
        std::function<void()> step;
    };
    const Case cases[] = {
        {"stop_sse", stream, [&] { stop_sse(state_); }},
        {"start_sse", stream, [&] { start(); }},
        {"relay cancel", relay, [&] { state_.client->cancel(*relayed); }},
        {"exit", stream_and_relay,
         [&] {
             stop_sse(state_);
             state_.client.reset();
         }},
    };
    std::chrono::steady_clock::duration longest{};
    for (const Case& c : cases) {
        // A client of its own: no name cached from the case before.
        state_.client = make_http_client().value();
        test::hold_slow_names();
        c.begin();
        ASSERT_TRUE(test::run_until([] { return test::slow_lookups_running() >= 1; })) << c.name;
        const auto before = std::chrono::steady_clock::now();
        c.step();
        longest = std::max(longest, std::chrono::steady_clock::now() - before);
        EXPECT_GE(test::slow_lookups_running(), 1) << c.name << " waited for the resolver";
        test::release_slow_names();
        ASSERT_TRUE(test::run_until([] { return test::slow_lookups_running() == 0; })) << c.name;
        stop_sse(state_);
    }
    std::cout << "longest step with a held look-up: "
              << std::chrono::duration_cast<std::chrono::microseconds>(longest).count() << " us\n";
}

TEST_F(Stream, InterruptEndsTheAttemptAsAnyFailure) {
    start();
    ASSERT_TRUE(wait_for_open_stream());
    ASSERT_TRUE(test::run_until([&] { return app_.calls.size() == 1; }));  // the hello
    state_.stream_task->interrupt("connection lost: test");
    EXPECT_EQ(app_.calls,
              (std::vector<std::string>{app_.calls.at(0), R"(sse-error "connection lost: test")",
                                        "sse-disconnected null"}));
    EXPECT_EQ(clock_->waits, std::vector<std::uint64_t>{1});
    EXPECT_NE(stderr_.take().find("[SSE] Error: connection lost: test\n"), std::string::npos);
    ASSERT_TRUE(test::run_until([&] { return server_->open_streams() == 0; }));

    // Between attempts there is nothing to end; the wait goes on as it was.
    state_.stream_task->interrupt("connection lost: test");
    EXPECT_EQ(app_.calls.size(), 3U);
    clock_->fire();
    ASSERT_TRUE(wait_for_requests(2));
    ASSERT_TRUE(wait_for_open_stream());
}

TEST_F(Stream, FailingAttemptsBackOffUpToThirtySeconds) {
    server_->configure({{"events", {{"status", 401}}}});
    start();
    for (std::size_t attempt = 1; attempt <= 7; ++attempt) {
        ASSERT_TRUE(wait_for_retry()) << attempt;
        EXPECT_EQ(app_.calls, (std::vector<std::string>{R"(sse-error "SSE HTTP 401 Unauthorized")",
                                                        "sse-disconnected null"}));
        EXPECT_EQ(event_requests().size(), attempt);
        app_.calls.clear();
        clock_->fire();
    }
    const std::string errors = stderr_.take();
    EXPECT_EQ(clock_->waits, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 30, 30}));
    EXPECT_NE(errors.find("[SSE] Error: SSE HTTP 401 Unauthorized\n"), std::string::npos);
}

TEST_F(Stream, FailureTextsNameStatusOrTransportError) {
    struct Case {
        json events;
        std::string text;
    };
    const std::string url = server_->url() + "/api/panels/panel-1/events";
    const Case cases[] = {
        {{{"status", 503}}, "SSE HTTP 503 Service Unavailable"},
        {{{"status", 599}}, "SSE HTTP 599 <unknown status code>"},
        {{{"then", "drop"}},
         "error decoding response body for url (" + url +
             "): the connection closed before the answer was complete"},
    };
    for (const Case& c : cases) {
        server_->configure({{"events", c.events}});
        app_.calls.clear();
        start();
        ASSERT_TRUE(wait_for_retry()) << c.text;
        // A stream that breaks has delivered its hello first.
        ASSERT_GE(app_.calls.size(), 2U);
        EXPECT_EQ(app_.calls.end()[-2], "sse-error " + json(c.text).dump());
        EXPECT_EQ(app_.calls.back(), "sse-disconnected null");
    }

    state_.config.kolvane_url = "///";
    app_.calls.clear();
    start();
    ASSERT_TRUE(wait_for_retry());
    EXPECT_EQ(app_.calls.at(0), R"(sse-error "builder error")");
}

TEST_F(Stream, AnAnswerThatIsNotAnEventStreamFailsAndBacksOff) {
    const std::string url = server_->url() + "/api/panels/panel-1/events";
    const auto web_page = [&](const std::string& type) {
        return "error decoding response body for url (" + url + "): the server answered with a " +
               "web page (" + type + "), not an event stream: check the server URL";
    };
    struct Case {
        json content_type;
        std::optional<std::string> failure;  // nothing: read as a stream
    };
    const Case cases[] = {
        {"text/html; charset=utf-8", web_page("text/html")},
        {"application/json", web_page("application/json")},
        {"Text/Event-Stream ; charset=utf-8", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string name = c.content_type.dump();
        server_->configure({{"events", {{"content_type", c.content_type}, {"then", "close"}}}});
        *clock_ = FakeClock{};
        app_.calls.clear();
        start();
        for (int attempt = 0; attempt < 2; ++attempt) {
            ASSERT_TRUE(wait_for_retry()) << name;
            if (c.failure) {
                EXPECT_EQ(app_.calls,
                          (std::vector<std::string>{"sse-error " + json(*c.failure).dump(),
                                                    "sse-disconnected null"}))
                    << name;
            } else {
                EXPECT_EQ(event_names(),
                          (std::vector<std::string>{"sse-event", "sse-disconnected"}))
                    << name;
            }
            app_.calls.clear();
            clock_->fire();
        }
        EXPECT_EQ(clock_->waits,
                  (c.failure ? std::vector<std::uint64_t>{1, 2} : std::vector<std::uint64_t>{1, 1}))
            << name;
        stop_sse(state_);
    }
    EXPECT_NE(stderr_.take().find("[SSE] Error: " + web_page("text/html") + "\n"),
              std::string::npos);
}

TEST_F(Stream, FailureTextsSayWhyAfterKindAndUrl) {
    const test::FailurePeers peers;
    state_.client = std::make_shared<HttpClient>(nullptr, peers.ca_file());
    std::string first_text;
    for (const test::FailureCase& c : peers.cases()) {
        const test::HttpsProxyFor proxy(c.proxy);
        state_.config.kolvane_url = c.base_url;
        const std::string text = "error sending request for url (" + c.base_url +
                                 "/api/panels/panel-1/events): " + c.cause;
        if (first_text.empty())
            first_text = text;
        app_.calls.clear();
        start();
        ASSERT_TRUE(wait_for_retry()) << c.name;
        EXPECT_EQ(app_.calls, (std::vector<std::string>{"sse-error " + json(text).dump(),
                                                        "sse-disconnected null"}))
            << c.name;
        stop_sse(state_);
    }
    EXPECT_NE(stderr_.take().find("[SSE] Error: " + first_text + "\n"), std::string::npos);
}

TEST_F(Stream, NormalEndResetsTheDelay) {
    // Fail twice first so that the delay has grown.
    server_->configure({{"events", {{"status", 503}}}});
    start();
    ASSERT_TRUE(wait_for_retry());
    clock_->fire();
    ASSERT_TRUE(wait_for_retry());

    server_->configure({{"events", {{"then", "close"}}}});
    app_.calls.clear();
    clock_->fire();
    ASSERT_TRUE(wait_for_retry());
    // The hello, then the end: no failure.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"sse-event", "sse-disconnected"}));

    server_->configure({{"events", {{"status", 503}}}});
    clock_->fire();
    ASSERT_TRUE(wait_for_retry());
    EXPECT_EQ(clock_->waits, (std::vector<std::uint64_t>{1, 2, 1, 2}));
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    if (GDir* dir = g_dir_open("/proc/self/fd", 0, nullptr)) {
        while (g_dir_read_name(dir) != nullptr)
            ++count;
        g_dir_close(dir);
    }
    return count;
}

TEST_F(Stream, AThousandStreamsEndingAfterHelloEachWaitAndLeakNoDescriptor) {
    server_->configure({{"hostile", {{"mode", "hello_close"}, {"on", "events"}}}});
    constexpr std::size_t kEnds = 1000;
    start();
    std::size_t settled = 0;
    for (std::size_t end = 1; end <= kEnds; ++end) {
        ASSERT_TRUE(wait_for_retry()) << "end " << end;
        // Nothing reconnects by itself: only the retry wait leads to the next attempt.
        if (end % 100 == 0) {
            EXPECT_EQ(event_requests().size(), end);
        }
        if (end == 10)
            settled = open_descriptors();
        clock_->fire();
    }
    ASSERT_TRUE(wait_for_requests(kEnds + 1));
    // The last attempt may have ended too by now and asked for its wait.
    clock_->waits.resize(kEnds);
    EXPECT_EQ(clock_->waits, std::vector<std::uint64_t>(kEnds, 1));
    EXPECT_LE(open_descriptors(), settled + 2);
}

TEST_F(Stream, ForwardsEveryChunkToTheFraming) {
    start();
    ASSERT_TRUE(test::run_until([&] { return !app_.calls.empty(); }));
    EXPECT_EQ(app_.calls[0], R"(sse-event {"data":"{\"panel\":\"panel-1\"}","event":"hello"})");

    // "é" split between two chunks, the blank line in a third.
    const std::string record = R"({"id":7,"level":"error","title":"Disk","message":"café"})";
    const std::string block = "event: new\ndata: " + record + "\n\n";
    const std::size_t cut = block.find('\xA9');
    ASSERT_TRUE(wait_for_open_stream());
    server_->control("POST", "/_mock/push", {{"hex", to_hex(block)}, {"split", {cut, 1}}});
    ASSERT_TRUE(test::run_until([&] { return app_.calls.size() == 3; }));
    EXPECT_EQ(app_.calls[1], "sse-event " + json({{"event", "new"}, {"data", record}}).dump());
    EXPECT_EQ(app_.calls[2], test::RecordingSink::notification("[ERROR] Disk", "café"));

    // An event still open when the stream ends is dropped; the end is normal.
    server_->control("POST", "/_mock/push", {{"raw", "event: new\ndata: {}\n"}});
    server_->control("POST", "/_mock/close-streams");
    ASSERT_TRUE(wait_for_retry());
    EXPECT_EQ(event_names(),
              (std::vector<std::string>{"sse-event", "sse-event", "notify", "sse-disconnected"}));
    EXPECT_EQ(clock_->waits, std::vector<std::uint64_t>{1});
}

TEST_F(Stream, EmptyUrlEndsTheTaskSilently) {
    state_.config.kolvane_url = "";
    start();
    test::run_for(200ms);
    EXPECT_TRUE(app_.calls.empty());
    EXPECT_TRUE(clock_->waits.empty());
    EXPECT_TRUE(server_->requests().empty());
    ASSERT_NE(state_.stream_task, nullptr);
    EXPECT_TRUE(state_.stream_task->finished());
}

TEST_F(Stream, UsesTheTokenSavedWhileWaiting) {
    server_->configure({{"require_token", "new"}});
    start();
    ASSERT_TRUE(wait_for_retry());
    EXPECT_EQ(app_.calls.at(0), R"(sse-error "SSE HTTP 401 Unauthorized")");

    state_.config.api_token = "new";
    app_.calls.clear();
    clock_->fire();
    // Accepted this time: the stream says hello.
    ASSERT_TRUE(test::run_until([&] { return !app_.calls.empty(); }));
    EXPECT_EQ(event_names(), std::vector<std::string>{"sse-event"});
    EXPECT_EQ(recorded_header(event_requests().at(1), "Authorization"), "Bearer new");
}

TEST_F(Stream, AbortStopsEveryLaterStep) {
    enum class Phase { connecting, reading, waiting };
    for (const Phase phase : {Phase::connecting, Phase::reading, Phase::waiting}) {
        server_->reset();
        app_.calls.clear();
        clock_->waits.clear();
        // The head is held back while connecting; the attempt fails while waiting.
        if (phase == Phase::connecting) {
            server_->configure({{"routes", {{events_path(), {{"delay_ms", 300}}}}}});
        }
        if (phase == Phase::waiting)
            server_->configure({{"events", {{"status", 503}}}});
        start();
        ASSERT_TRUE(wait_for_requests(1));
        if (phase == Phase::reading) {
            ASSERT_TRUE(wait_for_open_stream());
        }
        if (phase == Phase::waiting) {
            ASSERT_TRUE(wait_for_retry());
        }
        const std::size_t emitted = app_.calls.size();

        stop_sse(state_);
        EXPECT_EQ(state_.stream_task, nullptr);
        EXPECT_FALSE(clock_->waiting());
        ASSERT_TRUE(test::run_until([&] { return server_->open_streams() == 0; }));
        server_->configure({{"routes", nullptr}, {"events", nullptr}});
        test::run_for(500ms);
        EXPECT_EQ(app_.calls.size(), emitted) << static_cast<int>(phase);
        EXPECT_EQ(event_requests().size(), 1U) << static_cast<int>(phase);
        EXPECT_EQ(clock_->waits.size(), phase == Phase::waiting ? 1U : 0U);
    }
}

TEST_F(Stream, StartingAgainLeavesOneTask) {
    // Every connection says hello and ends normally a moment later.
    server_->configure(
        {{"events", {{"chunks", {": bye\n\n"}}, {"chunk_delay_ms", 300}, {"then", "close"}}}});
    start();
    ASSERT_TRUE(test::run_until([&] { return app_.calls.size() == 1; }));
    start();
    ASSERT_TRUE(wait_for_retry());
    test::run_for(400ms);
    // Both hellos, but only the second task's end: the first said nothing
    // once replaced, and its connection was closed.
    EXPECT_EQ(event_names(),
              (std::vector<std::string>{"sse-event", "sse-event", "sse-disconnected"}));
    EXPECT_EQ(event_requests().size(), 2U);
    EXPECT_EQ(server_->open_streams(), 0);
}

// An EventSink whose page stops the stream as soon as it hears of a failure.
class StoppingApp : public test::RecordingSink {
  public:
    StreamState* state = nullptr;
    bool emit(std::string_view name, const nlohmann::json& payload) override {
        RecordingSink::emit(name, payload);
        if (name == "sse-error")
            stop_sse(*state);
        return true;
    }
};

TEST_F(Stream, StopFromInsideAnEmitEndsTheTaskThere) {
    server_->configure({{"events", {{"status", 503}}}});
    StoppingApp app;
    app.state = &state_;
    start_sse(state_, app, std::make_unique<FakeTimer>(clock_));
    ASSERT_TRUE(test::run_until([&] { return !app.calls.empty(); }));
    test::run_for(100ms);
    EXPECT_EQ(app.calls,
              std::vector<std::string>{R"(sse-error "SSE HTTP 503 Service Unavailable")"});
    EXPECT_EQ(state_.stream_task, nullptr);
    EXPECT_TRUE(clock_->waits.empty());
}

TEST(StreamUrl, StripsTrailingSlashesAndKeepsThePanelId) {
    PanelConfig config;
    for (const std::string base : {"http://h:1", "http://h:1/", "http://h:1//"}) {
        config.kolvane_url = base;
        EXPECT_EQ(events_url(config), "http://h:1/api/panels/panel-1/events");
    }
    config.kolvane_url = "https://h/k/";
    config.panel_id = "a/b?c";
    EXPECT_EQ(events_url(config), "https://h/k/api/panels/a/b?c/events");
}

TEST(RetryTimer, FiresOnceAfterItsSecondsUnlessDisarmed) {
    auto kept = make_retry_timer();
    auto dropped = make_retry_timer();
    int kept_fired = 0;
    int dropped_fired = 0;
    dropped->arm(1, [&] { ++dropped_fired; });
    kept->arm(1, [&] { ++kept_fired; });
    dropped->disarm();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::run_until([&] { return kept_fired > 0; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    test::run_for(50ms);
    EXPECT_EQ(kept_fired, 1);
    EXPECT_EQ(dropped_fired, 0);
}

}  // namespace
}  // namespace kp
