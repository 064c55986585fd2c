#include "stream/notice_hold.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "http/http_client.h"
#include "main_loop.h"
#include "mock_server.h"
#include "recording_sink.h"
#include "stream/new_event.h"
#include "stream/stream_task.h"

namespace kp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::RecordingSink;

std::string note(const std::string& summary, const std::string& body = "", bool critical = false) {
    return RecordingSink::notification(summary, body) + (critical ? " (critical)" : "");
}

const std::string kNotice = R"({"id":7})";
const std::string kMessage7 =
    R"({"id":7,"level":"critical","title":"Payment service unreachable","message":"Health check failed."})";
const std::string kCompleted7 =
    note("[CRITICAL] Payment service unreachable", "Health check failed.", true);

// The stream's "new" event for `data`, handed on with the hold in place.
void arrive(const std::string& data, RecordingSink& sink, NoticeHold& hold) {
    forward_event(SseEvent{"new", data}, sink, &hold);
}

std::vector<std::string> notifications(const RecordingSink& sink) {
    std::vector<std::string> found;
    for (const std::string& call : sink.calls) {
        if (call.starts_with("notify "))
            found.push_back(call);
    }
    return found;
}

TEST(NoticeHold, OnlyIdOnlyNoticesAreHeld) {
    struct Case {
        std::string data;
        bool held;
    };
    const Case cases[] = {
        {R"({"id":7})", true},
        {R"({"id":7,"message":""})", true},
        {R"({"id":7,"message":null,"title":"x"})", true},
        {R"({"id":9223372036854775807})", true},
        {R"({"id":7,"message":"Disk almost full"})", false},
        {R"({"id":7,"message":0})", false},
        {R"({"id":0})", false},
        {R"({"id":-3})", false},
        {R"({"id":"7"})", false},
        {R"({"id":7.5})", false},
        {R"({"notif_id":7})", false},
        {R"([7])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        RecordingSink sink;
        NoticeHold hold;
        arrive(c.data, sink, hold);
        EXPECT_EQ(hold.held(), c.held ? 1U : 0U);
        // The page gets the event either way, and a full record its notification at once.
        EXPECT_EQ(sink.calls.size(), c.held ? 1U : 2U);
    }
}

TEST(NoticeHold, TheCompletedMessageNamesTheNotification) {
    RecordingSink sink;
    NoticeHold hold;
    arrive(kNotice, sink, hold);
    EXPECT_TRUE(notifications(sink).empty());
    hold.complete(7, kMessage7);
    EXPECT_EQ(notifications(sink), std::vector<std::string>{kCompleted7});
    // The one notification has gone out; a second answer changes nothing.
    hold.complete(7, kMessage7);
    test::run_for(50ms);
    EXPECT_EQ(notifications(sink).size(), 1U);
}

// Whatever goes wrong with the completion, the notice's own notification goes
// out at once, as it did before notices were held.
TEST(NoticeHold, AnAnswerThatIsNotTheMessageSendsTheNoticeAsItCame) {
    const std::optional<std::string> answers[] = {
        std::nullopt,                                       // the request failed
        R"({"status":"empty"})",                            // no such message
        R"({"id":8,"title":"Another","message":"later"})",  // a later message
        R"({"id":"7","title":"Text id","message":"x"})",    // not the server's kind of id
        "not json",
        R"([{"id":7}])",
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.value_or("(failed)"));
        RecordingSink sink;
        NoticeHold hold;
        arrive(kNotice, sink, hold);
        hold.complete(7, answer);
        EXPECT_EQ(notifications(sink), std::vector<std::string>{note("[INFO] New Notification")});
        EXPECT_EQ(hold.held(), 0U);
    }
}

TEST(NoticeHold, AnUnansweredNoticeGoesOutAfterTheWait) {
    RecordingSink sink;
    NoticeHold hold(1ms);
    arrive(R"({"id":7,"level":"warning","title":"Disk"})", sink, hold);
    ASSERT_TRUE(test::run_until([&] { return hold.held() == 0; }));
    EXPECT_EQ(notifications(sink), std::vector<std::string>{note("[WARNING] Disk")});
    hold.complete(7, kMessage7);
    EXPECT_EQ(notifications(sink).size(), 1U);
}

// Two notices for one id are two "new" events: each gets its notification,
// the oldest first.
TEST(NoticeHold, EachNoticeIsCompletedOnce) {
    RecordingSink sink;
    NoticeHold hold;
    arrive(kNotice, sink, hold);
    arrive(R"({"id":8})", sink, hold);
    arrive(kNotice, sink, hold);
    hold.complete(7, kMessage7);
    EXPECT_EQ(hold.held(), 2U);
    EXPECT_TRUE(hold.holds(7));
    hold.complete(7, std::nullopt);
    EXPECT_FALSE(hold.holds(7));
    EXPECT_EQ(notifications(sink),
              (std::vector<std::string>{kCompleted7, note("[INFO] New Notification")}));
}

TEST(NoticeHold, AFloodOfNoticesSendsTheOldestUnheld) {
    RecordingSink sink;
    NoticeHold hold;
    for (std::size_t id = 1; id <= NoticeHold::kMaxHeld + 2; ++id)
        arrive(R"({"id":)" + std::to_string(id) + "}", sink, hold);
    EXPECT_EQ(hold.held(), NoticeHold::kMaxHeld);
    EXPECT_EQ(notifications(sink).size(), 2U);
    EXPECT_FALSE(hold.holds(1));
    EXPECT_FALSE(hold.holds(2));
    EXPECT_TRUE(hold.holds(3));
}

TEST(NoticeHold, CompletionPathsName) {
    struct Case {
        std::string path;
        std::optional<std::uint64_t> id;
    };
    const Case cases[] = {
        {"/api/panels/panel-1/next?since=6", 7},
        {"/api/panels/panel-1/next?since=0", 1},
        {"/api/panels/panel-1/next?since=9223372036854775806", 9223372036854775807ULL},
        {"/api/panels/panel%2D1/next?since=6", 7},  // the page encodes the id
        {"/api/panels/panel-2/next?since=6", std::nullopt},
        {"/api/panels/panel-1/next?since=-1", std::nullopt},
        {"/api/panels/panel-1/next?since=6&x=1", std::nullopt},
        {"/api/panels/panel-1/next?since=", std::nullopt},
        {"/api/panels/panel-1/next?since=18446744073709551615", std::nullopt},
        {"/api/panels/panel-1/heartbeat", std::nullopt},
        {"/api/panels/max-id", std::nullopt},
        {"/other/panel-1/next?since=6", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(completed_notice_id(c.path, "panel-1"), c.id);
    }
    EXPECT_EQ(completed_notice_id("/api/panels/a%20b%2Fc/next?since=1", "a b/c"), 2U);
}

// The page asks for the message through the relay as it always did; the
// server's answer on its way back completes the held notice.
class NoticeThroughTheRelay : public testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<test::MockServer>(); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        server_->reset();
        backend_.config.kolvane_url = server_->url();
        backend_.config.api_token = "secret";
        server_->control("POST", "/_mock/messages", {{"messages", {json::parse(kMessage7)}}});
    }

    Result<Answer> page_asks(const std::string& path, const std::string& method = "GET") {
        std::optional<Result<Answer>> answer;
        dispatch_command(backend_, sink_, "api_request", {{"method", method}, {"path", path}},
                         [&](Result<Answer> result) { answer = std::move(result); });
        EXPECT_TRUE(test::run_until([&] { return answer.has_value(); }));
        return answer.value_or(Error{"no answer"});
    }

    static std::unique_ptr<test::MockServer> server_;
    RecordingSink sink_;
    Backend backend_{make_http_client().value(), RelayQueue(), PanelConfig{}, std::nullopt,
                     nullptr};
};

std::unique_ptr<test::MockServer> NoticeThroughTheRelay::server_;

TEST_F(NoticeThroughTheRelay, ThePagesRequestForTheMessageCompletesTheNotice) {
    arrive(kNotice, sink_, *backend_.notices);
    // Other requests, and the message asked for by another panel's path, leave it held.
    ASSERT_TRUE(page_asks("/api/panels/max-id").ok());
    ASSERT_TRUE(page_asks("/api/panels/panel-2/next?since=6").ok());
    EXPECT_TRUE(notifications(sink_).empty());
    const auto answer = page_asks("/api/panels/panel-1/next?since=6");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(json::parse(answer.value().get<std::string>()).at("id"), 7);
    EXPECT_EQ(notifications(sink_), std::vector<std::string>{kCompleted7});
}

TEST_F(NoticeThroughTheRelay, AFailedRequestSendsTheNoticeAsItCame) {
    arrive(kNotice, sink_, *backend_.notices);
    backend_.config.kolvane_url = "http://127.0.0.1:1";
    EXPECT_FALSE(page_asks("/api/panels/panel-1/next?since=6").ok());
    EXPECT_EQ(notifications(sink_), std::vector<std::string>{note("[INFO] New Notification")});
}

// The whole road: the stream's notice, the page's request, one notification.
TEST_F(NoticeThroughTheRelay, TheStreamHoldsTheNoticeForThePage) {
    start_sse(backend_, sink_);
    ASSERT_TRUE(test::run_until([&] { return server_->open_streams() == 1; }));
    server_->control("POST", "/_mock/push", {{"event", "new"}, {"data", {{"id", 7}}}});
    ASSERT_TRUE(test::run_until([&] { return backend_.notices->held() == 1; }));
    EXPECT_TRUE(notifications(sink_).empty());
    ASSERT_TRUE(page_asks("/api/panels/panel-1/next?since=6").ok());
    EXPECT_EQ(notifications(sink_), std::vector<std::string>{kCompleted7});
    stop_sse(backend_);
}

}  // namespace
}  // namespace kp
