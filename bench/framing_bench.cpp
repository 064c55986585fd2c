// Prints how fast the event-stream framing turns bytes into events, and
// whether the chunk size changes the cost (it should not: the framing is
// linear in the bytes received).

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/event_sink.h"
#include "stream/sse_framer.h"
#include "stream/stream_task.h"

namespace {

using Clock = std::chrono::steady_clock;

class DiscardingApp : public kp::EventSink {
  public:
    bool emit(std::string_view /*name*/, const nlohmann::json& /*payload*/) override {
        ++events;
        return true;
    }
    void notify(const kp::Notification& /*notification*/) override {}
    long events = 0;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Feeds `stream` in slices of `chunk_size` bytes and returns the seconds taken.
double time_feed(std::string_view stream, std::size_t chunk_size, int repeats, long& events) {
    DiscardingApp app;
    kp::SseFramer framer([&app](const kp::SseEvent& event) { kp::forward_event(event, app); });
    const Clock::time_point start = Clock::now();
    for (int r = 0; r < repeats; ++r) {
        for (std::size_t i = 0; i < stream.size(); i += chunk_size) {
            if (!framer.feed(stream.substr(i, chunk_size)).ok())
                std::puts("feed failed");
        }
    }
    const double seconds = seconds_since(start);
    events = app.events;
    return seconds;
}

// 1 KiB events named "x", so no notification is part of the cost.
std::string kibibyte_events(int count) {
    const std::string head = "event: x\ndata: ";
    const std::string event = head + std::string(1024 - head.size() - 2, 'a') + "\n\n";
    std::string stream;
    for (int i = 0; i < count; ++i)
        stream += event;
    return stream;
}

void report_throughput() {
    const std::string stream = kibibyte_events(1024);  // 1 MiB
    const int repeats = 200;
    const double megabytes = static_cast<double>(stream.size()) * repeats / 1e6;
    for (const std::size_t chunk : {std::size_t{16384}, std::size_t{1000}, std::size_t{64}}) {
        long events = 0;
        const double seconds = time_feed(stream, chunk, repeats, events);
        std::printf("1 KiB events, %5zu-byte chunks: %8.1f MB/s (%ld events, %.1f MB in %.3f s)\n",
                    chunk, megabytes / seconds, events, megabytes, seconds);
    }
}

std::string one_event_of(std::size_t data_size) {
    std::string stream = "data: ";
    stream.append(data_size, 'b');
    stream.append("\n\n");
    return stream;
}

void report_one_large_event() {
    const std::string stream = one_event_of(10'000'000);
    long events = 0;
    const double whole = time_feed(stream, stream.size(), 1, events);
    std::printf("one 10 MB event, fed whole:         %8.3f s (%ld event)\n", whole, events);
    const double bytewise = time_feed(stream, 1, 1, events);
    std::printf("one 10 MB event, fed 1 byte a time: %8.3f s (%ld event)\n", bytewise, events);
    std::printf("1-byte chunks / whole: %.1fx\n", bytewise / whole);
    // Linear framing costs the same per byte whatever the event's size.
    for (const std::size_t size : {std::size_t{100'000}, std::size_t{1'000'000}}) {
        const double seconds = time_feed(one_event_of(size), 1, 1, events);
        std::printf("one %7zu-byte event, 1 byte a time: %5.1f ns per byte\n", size,
                    seconds * 1e9 / static_cast<double>(size));
    }
    std::printf("one 10000000-byte event, 1 byte a time: %5.1f ns per byte\n",
                bytewise * 1e9 / 1e7);
}

}  // namespace

int main() {
    report_throughput();
    report_one_large_event();
    return 0;
}
