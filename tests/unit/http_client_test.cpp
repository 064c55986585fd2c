#include "http/http_client.h"
#include "http/status_text.h"

#include <gtest/gtest.h>

#include "main_loop.h"
#include "mock_server.h"

namespace kp {
namespace {

using namespace std::chrono_literals;

// What a transfer's handlers saw.
struct Seen {
    std::vector<long> heads;
    std::string data;
    int data_calls = 0;
    std::vector<Status> done;
};

class Http : public testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<test::MockServer>(); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override { server_->reset(); }

    static HttpRequest get(const std::string& path) {
        HttpRequest request;
        request.url = server_->url() + path;
        return request;
    }

    // Handlers that record into `seen`; `on_data_extra` runs after each chunk.
    static HttpHandlers recording(Seen& seen,
                                  const std::function<bool()>& on_data_extra = nullptr) {
        HttpHandlers handlers;
        handlers.on_head = [&seen](long status, std::string_view) {
            seen.heads.push_back(status);
            return true;
        };
        handlers.on_data = [&seen, on_data_extra](std::string_view chunk) {
            seen.data.append(chunk);
            ++seen.data_calls;
            return on_data_extra ? on_data_extra() : true;
        };
        handlers.on_done = [&seen](const Status& status) { seen.done.push_back(status); };
        return handlers;
    }

    static std::unique_ptr<test::MockServer> server_;
    std::shared_ptr<HttpClient> client_ = make_http_client().value();
};

std::unique_ptr<test::MockServer> Http::server_;

TEST_F(Http, DeliversHeadThenDataThenOneDone) {
    server_->configure({{"routes", {{"/x", {{"status", 201}, {"body", "hello"}}}}}});
    Seen seen;
    client_->start(get("/x"), recording(seen));
    EXPECT_TRUE(seen.heads.empty() && seen.done.empty()) << "called from inside start";
    ASSERT_TRUE(test::run_until([&] { return !seen.done.empty(); }));
    EXPECT_EQ(seen.heads, std::vector<long>{201});
    EXPECT_EQ(seen.data, "hello");
    ASSERT_EQ(seen.done.size(), 1U);
    EXPECT_TRUE(seen.done[0].ok());
}

TEST_F(Http, HeadHandlerCanStopBeforeTheBody) {
    server_->configure({{"routes", {{"/x", {{"status", 401}, {"body", "go away"}}}}}});
    Seen seen;
    HttpHandlers handlers = recording(seen);
    handlers.on_head = [&seen](long status, std::string_view) {
        seen.heads.push_back(status);
        return false;
    };
    client_->start(get("/x"), std::move(handlers));
    ASSERT_TRUE(test::run_until([&] { return !seen.done.empty(); }));
    EXPECT_EQ(seen.heads, std::vector<long>{401});
    EXPECT_EQ(seen.data_calls, 0);
    EXPECT_TRUE(seen.done[0].ok());
}

TEST_F(Http, BadRequestsEndLaterWithBuilderError) {
    const HttpRequest bad[] = {
        {"GET", "", {}, std::nullopt, {}},
        {"GET", "/relative", {}, std::nullopt, {}},
        {"GET", "file:///etc/passwd", {}, std::nullopt, {}},
        {"GET", server_->url() + "/x", {{"Authorization", "a\r\nX-Injected: 1"}}, std::nullopt, {}},
        {"GET", server_->url() + "/x", {{"Bad Name", "v"}}, std::nullopt, {}},
    };
    for (const HttpRequest& request : bad) {
        Seen seen;
        client_->start(request, recording(seen));
        EXPECT_TRUE(seen.done.empty()) << request.url;
        ASSERT_TRUE(test::run_until([&] { return !seen.done.empty(); })) << request.url;
        ASSERT_FALSE(seen.done[0].ok());
        EXPECT_EQ(seen.done[0].error(), "builder error");
        EXPECT_TRUE(seen.heads.empty());
    }
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Http, CancelledTransfersCallNothing) {
    Seen unbuildable;
    Seen pending;
    client_->cancel(client_->start(get(""), recording(unbuildable)));
    client_->cancel(client_->start(get("/api/panels/max-id"), recording(pending)));
    client_->cancel(12345);  // unknown ids are ignored
    test::run_for(200ms);
    EXPECT_TRUE(unbuildable.done.empty());
    EXPECT_TRUE(pending.heads.empty() && pending.data_calls == 0 && pending.done.empty());
}

TEST_F(Http, CancelFromInsideOwnHandlersStopsAtOnce) {
    for (const bool in_head : {true, false}) {
        Seen seen;
        TransferId id = 0;
        HttpHandlers handlers = recording(seen, [&] {
            client_->cancel(id);
            return true;  // ignored: the transfer is gone
        });
        if (in_head) {
            handlers.on_head = [&](long status, std::string_view) {
                seen.heads.push_back(status);
                client_->cancel(id);
                return true;
            };
        }
        id = client_->start(get("/api/panels/panel-1/events"), std::move(handlers));
        ASSERT_TRUE(test::run_until([&] { return !seen.heads.empty(); }));
        // The server sees the connection close; nothing more is delivered.
        ASSERT_TRUE(test::run_until([&] { return server_->open_streams() == 0; }));
        server_->control("POST", "/_mock/push", {{"event", "ping"}, {"data", "x"}});
        test::run_for(100ms);
        EXPECT_EQ(seen.heads.size(), 1U);
        EXPECT_EQ(seen.data_calls, in_head ? 0 : 1);
        EXPECT_TRUE(seen.done.empty());
    }
}

TEST_F(Http, HandlersMayStartAndCancelOtherTransfers) {
    server_->configure({{"routes", {{"/x", {{"body", "x"}}}}}});
    Seen stream;
    Seen inner;
    Seen victim;
    const TransferId victim_id =
        client_->start(get("/api/panels/panel-2/events"), recording(victim));
    ASSERT_TRUE(test::run_until([&] { return !victim.heads.empty(); }));
    bool started = false;
    client_->start(get("/api/panels/panel-1/events"), recording(stream, [&] {
                       if (!started) {
                           started = true;
                           client_->start(get("/x"), recording(inner));
                           client_->cancel(victim_id);
                       }
                       return true;
                   }));
    ASSERT_TRUE(test::run_until([&] { return !inner.done.empty(); }));
    EXPECT_EQ(inner.data, "x");
    EXPECT_TRUE(victim.done.empty());
    EXPECT_TRUE(stream.done.empty());
    ASSERT_TRUE(test::run_until([&] { return server_->open_streams() == 1; }));
}

TEST_F(Http, DestroyingTheClientDropsLiveTransfersQuietly) {
    Seen streaming;
    Seen waiting;
    client_->start(get("/api/panels/panel-1/events"), recording(streaming));
    ASSERT_TRUE(test::run_until([&] { return streaming.data_calls > 0; }));
    client_->start(get(""), recording(waiting));
    client_.reset();
    ASSERT_TRUE(test::run_until([&] { return server_->open_streams() == 0; }));
    test::run_for(50ms);
    EXPECT_TRUE(streaming.done.empty());
    EXPECT_TRUE(waiting.done.empty());
}

TEST_F(Http, ExpiredTimeLimitFailsAsSendingError) {
    server_->configure({{"routes", {{"/slow", {{"delay_ms", 3000}}}}}});
    HttpRequest request = get("/slow");
    request.limits.total_timeout = 1s;
    Seen seen;
    client_->start(request, recording(seen));
    ASSERT_TRUE(test::run_until([&] { return !seen.done.empty(); }));
    ASSERT_FALSE(seen.done[0].ok());
    EXPECT_EQ(seen.done[0].error(), "error sending request for url (" + server_->url() +
                                        "/slow): the server did not answer in time");
}

// A declared length over the limit is refused before any of the body is read;
// a streamed body is cut where it passes the limit.
TEST_F(Http, BodiesOverTheLimitFailAsTooLarge) {
    struct Case {
        const char* name;
        const char* path;
        nlohmann::json config;
        bool too_large;
        std::size_t most_read;
    };
    const Case cases[] = {
        {"declared, at the limit",
         "/ten",
         {{"routes", {{"/ten", {{"body", "0123456789"}}}}}},
         false,
         10},
        {"declared, one over",
         "/eleven",
         {{"routes", {{"/eleven", {{"body", "0123456789a"}}}}}},
         true,
         0},
        {"streamed, one over",
         "/api/panels/panel-1/events",
         {{"hello", false}, {"events", {{"chunks", {"012345", "6789a"}}, {"then", "close"}}}},
         true,
         10},
    };
    for (const Case& c : cases) {
        server_->reset();
        server_->configure(c.config);
        HttpRequest request = get(c.path);
        request.limits.max_body_bytes = 10;
        Seen seen;
        client_->start(request, recording(seen));
        ASSERT_TRUE(test::run_until([&] { return !seen.done.empty(); })) << c.name;
        ASSERT_EQ(seen.done.size(), 1U) << c.name;
        EXPECT_LE(seen.data.size(), c.most_read) << c.name;
        if (!c.too_large) {
            EXPECT_TRUE(seen.done[0].ok()) << c.name;
            continue;
        }
        ASSERT_FALSE(seen.done[0].ok()) << c.name;
        EXPECT_EQ(seen.done[0].error(),
                  "answer too large: more than 10 bytes for url (" + server_->url() + c.path + ")")
            << c.name;
    }
}

TEST_F(Http, ReasonPhrases) {
    EXPECT_EQ(reason_phrase(401), "Unauthorized");
    EXPECT_EQ(reason_phrase(503), "Service Unavailable");
    EXPECT_EQ(reason_phrase(200), "OK");
    EXPECT_EQ(reason_phrase(599), "");
    EXPECT_EQ(reason_phrase(0), "");
}

}  // namespace
}  // namespace kp
