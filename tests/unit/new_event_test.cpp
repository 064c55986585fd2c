#include "stream/new_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_sink.h"

namespace {

using kp::test::RecordingSink;
using namespace std::string_literals;

struct NotifyCase {
    std::string data;
    std::vector<std::string> calls;
};

std::string note(const std::string& summary, const std::string& body = "") {
    return RecordingSink::notification(summary, body);
}

TEST(Notify, BuildsTitleAndBodyFromTheRecord) {
    const std::vector<NotifyCase> cases = {
        {R"({"title":"Disk space","level":"warning","message":"Disk almost full"})",
         {note("[WARNING] Disk space", "Disk almost full")}},
        {R"({"id":7})", {note("[INFO] New Notification")}},
        {R"({"title":""})", {note("[INFO] ")}},
        {R"({"level":"critical","title":"Down"})", {note("[CRITICAL] Down") + " (critical)"}},
        {R"({"level":"Critical","title":"Down"})", {note("[CRITICAL] Down") + " (critical)"}},
        {R"({"level":"critical-ish","title":"Down"})", {note("[CRITICAL-ISH] Down")}},
        {R"({"level":"error","title":"Down"})", {note("[ERROR] Down")}},
        {R"({"level":3,"title":null,"message":{"text":"x"}})", {note("[INFO] New Notification")}},
        {"{\"level\":\"stra\xC3\x9F"
         "e\"}",
         {note("[STRASSE] New Notification")}},
        {R"({"level":"a\u0000b"})", {note("[A\0B] New Notification"s)}},
        {"42", {note("[INFO] New Notification")}},
        {"[]", {note("[INFO] New Notification")}},
        {R"("just a string")", {note("[INFO] New Notification")}},
        {" \n\t{\"title\":\"padded\"} \r\n", {note("[INFO] padded")}},
        {"plain words", {}},
        {R"({"title":"x"} trailing)", {}},
        {R"({"title":"x"}{"title":"y"})", {}},
        {R"({"title":"x", /* note */ "level":"warning"})", {}},
        {"", {}},
        {"\xEF\xBB\xBF{\"title\":\"marked\"}", {}},
        {" \xEF\xBB\xBF{}", {}},
    };
    for (const NotifyCase& c : cases) {
        SCOPED_TRACE(c.data);
        RecordingSink app;
        if (const auto notification = kp::new_event_notification(c.data))
            app.notify(*notification);
        EXPECT_EQ(app.calls, c.calls);
    }
}

TEST(Notify, DeeplyNestedDataNeitherCrashesNorRecursesWithoutBound) {
    // A server may send anything; reading and freeing must not use the stack
    // once per level.
    constexpr int kDepth = 100000;
    const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
    EXPECT_EQ(kp::new_event_notification(arrays),
              (kp::Notification{"[INFO] New Notification", ""}));
    std::string objects = R"({"title":"deep","message":)";
    for (int i = 0; i < kDepth; ++i)
        objects += R"({"a":)";
    objects += "1" + std::string(kDepth + 1, '}');
    EXPECT_EQ(kp::new_event_notification(objects), (kp::Notification{"[INFO] deep", ""}));
    EXPECT_EQ(kp::new_event_notification(std::string(kDepth, '[')), std::nullopt);
}

}  // namespace
