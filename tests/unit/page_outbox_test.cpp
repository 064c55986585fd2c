#include "core/page_outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kp {
namespace {

using nlohmann::json;

json message(int id) {
    return {{"data", R"({"id":)" + std::to_string(id) + R"(,"message":"m"})"}, {"event", "new"}};
}

// What a batch carries, shortened: "new 3", "new 3 replayed", "hello", "sse-error".
std::vector<std::string> events_of(const std::string& batch) {
    std::vector<std::string> seen;
    for (const json& pair : json::parse(batch)) {
        const json& payload = pair.at(1);
        if (pair.at(0) != "sse-event") {
            seen.push_back(pair.at(0));
            continue;
        }
        if (payload.at("event") != "new") {
            seen.push_back(payload.at("event"));
            continue;
        }
        const json record = json::parse(payload.at("data").get<std::string>());
        seen.push_back("new " + std::to_string(record.at("id").get<int>()) +
                       (payload.value("replayed", false) ? " replayed" : ""));
    }
    return seen;
}

std::vector<std::string> next_batch(PageOutbox& outbox) {
    const std::optional<std::string> batch = outbox.take_batch();
    return batch ? events_of(*batch) : std::vector<std::string>{};
}

TEST(PageOutbox, WhatComesWhileNoPageListensReachesTheNextPageFirstAndInOrder) {
    PageOutbox outbox;
    outbox.page_listening();
    outbox.push("sse-event", message(1));
    EXPECT_EQ(next_batch(outbox), (std::vector<std::string>{"new 1"}));
    outbox.delivered();

    // One call out when the page's process dies; more come while it is gone,
    // and the call's failure is reported after the process's end.
    outbox.push("sse-event", message(2));
    EXPECT_EQ(next_batch(outbox), (std::vector<std::string>{"new 2"}));
    outbox.push("sse-event", message(3));
    outbox.page_gone();
    outbox.push("sse-event", message(4));
    outbox.push("sse-error", "connection lost");
    outbox.push("sse-event", {{"event", "hello"}, {"data", ""}});
    outbox.failed();
    outbox.push("sse-event", message(5));
    EXPECT_FALSE(outbox.take_batch()) << "nothing goes to a page that does not listen";
    EXPECT_EQ(outbox.held(), 4U);

    outbox.page_listening();
    outbox.push("sse-event", message(6));
    EXPECT_EQ(next_batch(outbox),
              (std::vector<std::string>{"new 2 replayed", "new 3 replayed", "new 4 replayed",
                                        "new 5 replayed", "new 6"}));
    outbox.delivered();
    EXPECT_EQ(outbox.held(), 0U);
}

TEST(PageOutbox, AFailureReportedBeforeTheProcessEndKeepsTheOrderToo) {
    PageOutbox outbox;
    outbox.page_listening();
    outbox.push("sse-event", message(1));
    ASSERT_TRUE(outbox.take_batch());
    outbox.push("sse-event", message(2));
    outbox.failed();
    ASSERT_TRUE(outbox.take_batch());  // message 2, to the dead page
    outbox.failed();
    outbox.push("sse-event", message(3));
    outbox.page_gone();
    outbox.push("sse-event", message(4));
    outbox.page_listening();
    EXPECT_EQ(next_batch(outbox), (std::vector<std::string>{"new 1 replayed", "new 2 replayed",
                                                            "new 3 replayed", "new 4 replayed"}));
}

TEST(PageOutbox, KeepsAtMostItsLimitDroppingTheOldestAndBatchesBySize) {
    PageOutbox outbox;
    const int total = static_cast<int>(PageOutbox::kMaxHeld) + 10;
    for (int id = 1; id <= total; ++id)
        outbox.push("sse-event", message(id));
    EXPECT_EQ(outbox.held(), PageOutbox::kMaxHeld);
    EXPECT_EQ(outbox.take_dropped(), 10U);
    outbox.page_listening();
    const std::vector<std::string> first = next_batch(outbox);
    ASSERT_EQ(first.size(), PageOutbox::kMaxBatch);
    EXPECT_EQ(first.front(), "new 11 replayed");
    EXPECT_FALSE(outbox.take_batch()) << "one call at a time";
    outbox.delivered();
    const std::vector<std::string> second = next_batch(outbox);
    EXPECT_EQ(second.back(), "new " + std::to_string(total) + " replayed");
}

}  // namespace
}  // namespace kp
