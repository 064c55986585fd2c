#include "core/reload_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace kp {
namespace {

using namespace std::chrono_literals;

// Each step: how long the reloaded page ran before its process ended again.
TEST(ReloadBackoff, DoublesToAMinuteAndStartsOverAfterAMinuteOfRunning) {
    struct Case {
        const char* name;
        std::vector<std::chrono::seconds> ran;
        std::vector<std::chrono::seconds> waits;
    };
    const Case cases[] = {
        {"dies at once, again and again",
         {0s, 0s, 0s, 0s, 0s, 0s, 0s, 0s},
         {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
        {"dies after a while, never a minute", {59s, 59s, 59s}, {1s, 2s, 4s}},
        {"a minute of running starts over", {0s, 0s, 0s, 60s, 0s}, {1s, 2s, 4s, 1s, 2s}},
        {"long running every time", {3600s, 120s, 61s}, {1s, 1s, 1s}},
    };
    for (const Case& c : cases) {
        auto now = ReloadBackoff::Clock::time_point{} + 1000s;
        ReloadBackoff backoff(now);
        std::vector<std::chrono::seconds> waits;
        for (const auto ran : c.ran) {
            now += ran;
            const auto wait = backoff.ended(now);
            waits.push_back(wait);
            now += wait;
            backoff.reloaded(now);
        }
        EXPECT_EQ(waits, c.waits) << c.name;
    }
}

}  // namespace
}  // namespace kp
