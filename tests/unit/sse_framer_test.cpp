#include "stream/sse_framer.h"
#include "stream/stream_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recording_sink.h"

namespace {

using kp::SseFramer;
using kp::test::RecordingSink;

// Written out by hand rather than built with the JSON library, so the member
// order the page sees (data before event) is checked too.
std::string sse(const std::string& event, const std::string& data) {
    return R"(sse-event {"data":)" + nlohmann::json(data).dump() + R"(,"event":)" +
           nlohmann::json(event).dump() + "}";
}

std::string note(const std::string& summary, const std::string& body = "") {
    return RecordingSink::notification(summary, body);
}

// Stands between the calls made by one chunk and those made by the next.
const std::string kNextChunk = "--- next chunk ---";

const std::string kFffd = "\xEF\xBF\xBD";

std::string fffd(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += kFffd;
    return text;
}

struct FramingCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> calls;  // with kNextChunk after every chunk but the last
};

const std::vector<FramingCase>& framing_cases() {
    static const std::vector<FramingCase> cases = {
        {"new event is forwarded, then notified",
         {"event: new\ndata: {\"id\":7,\"title\":\"Disk\"}\n\n"},
         {sse("new", R"({"id":7,"title":"Disk"})"), note("[INFO] Disk")}},
        {"new event with data that is not JSON is still forwarded",
         {"event: new\ndata: not json\n\n"},
         {sse("new", "not json")}},
        {"only a data line gets the name message", {"data: hello\n\n"}, {sse("message", "hello")}},
        {"only an event line gets empty data", {"event: ping\n\n"}, {sse("ping", "")}},
        {"comments, empty blocks and keep-alives yield nothing",
         {": keep-alive\n\n", "\n\n\n", "data: after\n\n"},
         {kNextChunk, kNextChunk, sse("message", "after")}},
        {"CRLF line ends", {"event: hello\r\ndata: x\r\n\r\n"}, {sse("hello", "x")}},
        {"a lone CR joins the text on both sides",
         {"data: a\rb\n\r\ndata: x\r\rdata: y\n\n"},
         {sse("message", "ab"), sse("message", "xdata: y")}},
        {"a CR between the two line feeds of a blank line",
         {"data: x\n\r", "\n"},
         {kNextChunk, sse("message", "x")}},
        {"data lines: value, nothing, value",
         {"data: a\ndata:\ndata: b\n\n"},
         {sse("message", "a\n\nb")}},
        {"data lines: nothing, value", {"data:\ndata: x\n\n"}, {sse("message", "x")}},
        {"data lines: value, nothing", {"data: x\ndata:  \n\n"}, {sse("message", "x\n")}},
        {"data and event values are trimmed of spaces and tabs",
         {"event:\t hi \t\ndata:   spaced  out \t\n\n"},
         {sse("hi", "spaced  out")}},
        {"Unicode white space is trimmed",
         {"data:\xC2\xA0x\xC2\xA0\ndata:\xE3\x80\x80y\xE3\x80\x80\n"
          "data:\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xC2\x85\x0B\x0Cz"
          "\xE2\x80\xAF\xE2\x81\x9F\n\n"},
         {sse("message", "x\ny\nz")}},
        // U+200B is no White_Space; U+0145 and U+2026 share bytes with ones that are.
        {"characters near the white space ones stay",
         {"data:\xE2\x80\x8Bx\xE2\x80\x8B\ndata: \xC5\x85\xE2\x80\xA6\n\n"},
         {sse("message", "\xE2\x80\x8Bx\xE2\x80\x8B\n\xC5\x85\xE2\x80\xA6")}},
        {"field names in capitals or indented are not fields",
         {"Event: new\n\n", "Event: new\ndata: x\n\n", " data: y\ndata\nevent\n\n"},
         {kNextChunk, sse("message", "x"), kNextChunk}},
        {"an event name in capitals is forwarded trimmed but not notified",
         {"event:  NEW \ndata: {}\n\n", "event: New\ndata: {}\n\n"},
         {sse("NEW", "{}"), kNextChunk, sse("New", "{}")}},
        {"id and retry are ignored, a later event line wins",
         {"id: 5\nretry: 100\nevent: a\nevent: b\ndata: x\n\n"},
         {sse("b", "x")}},
        {"a block split inside the word data waits for its blank line",
         {"event: hello\nda", "ta: x\n", "\n"},
         {kNextChunk, kNextChunk, sse("hello", "x")}},
        {"the two line feeds of a blank line in different chunks",
         {"data: x\n", "\ndata: y\n", "\n"},
         {kNextChunk, sse("message", "x"), kNextChunk, sse("message", "y")}},
        {"two blocks in one chunk, in stream order",
         {"event: a\ndata: 1\n\nevent: b\ndata: 2\n\n"},
         {sse("a", "1"), sse("b", "2")}},
        {"a third line feed starts the next block",
         {"data: x\n\n\ndata: y\n\n"},
         {sse("message", "x"), sse("message", "y")}},
        {"characters split across chunks arrive whole",
         {"data: caf\xC3", "\xA9 \xE2", "\x82", "\xAC \xF0\x9F", "\x98\x80\n\n"},
         {kNextChunk, kNextChunk, kNextChunk, kNextChunk,
          sse("message", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80")}},
        {"a byte that is never UTF-8 becomes one U+FFFD",
         {"data: a\xFF", "b\n\n"},
         {kNextChunk, sse("message", "a" + kFffd + "b")}},
        {"one U+FFFD per maximal invalid subpart",
         {"data: a\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64\n\n"},
         {sse("message", std::string("a") + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d")}},
        {"overlong forms, surrogates and code points past U+10FFFF",
         {"data: "
          "\xC0\xAF|\xE0\x80\xAF|\xF0\x80\x80|\xED\xA0\x80|\xF4\x90\x80\x80|"
          "\xF8\x88\x80\x80\x80\n\n"},
         {sse("message", fffd(2) + "|" + fffd(3) + "|" + fffd(3) + "|" + fffd(3) + "|" + fffd(4) +
                             "|" + fffd(5))}},
        {"a truncated sequence is one U+FFFD, also across chunks",
         {"data: \xE2\x82x", "\xF0\x9F\x98", "y \xE2\x82", "\n\n"},
         {kNextChunk, kNextChunk, kNextChunk, sse("message", kFffd + "x" + kFffd + "y " + kFffd)}},
        {"an unfinished last block is not emitted",
         {"data: done\n\n", "event: new\ndata: {}\n", "\xE2\x82"},
         {sse("message", "done"), kNextChunk, kNextChunk}},
    };
    return cases;
}

std::vector<std::string> without_chunk_marks(std::vector<std::string> calls) {
    calls.erase(std::remove(calls.begin(), calls.end(), kNextChunk), calls.end());
    return calls;
}

std::vector<std::string> feed_chunks(const std::vector<std::string>& chunks) {
    RecordingSink app;
    SseFramer framer([&app](const kp::SseEvent& event) { kp::forward_event(event, app); });
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0)
            app.calls.push_back(kNextChunk);
        EXPECT_TRUE(framer.feed(chunks[i]).ok());
    }
    return app.calls;
}

std::vector<std::string> feed_bytewise(std::string_view stream) {
    RecordingSink app;
    SseFramer framer([&app](const kp::SseEvent& event) { kp::forward_event(event, app); });
    for (std::size_t i = 0; i < stream.size(); ++i)
        EXPECT_TRUE(framer.feed(stream.substr(i, 1)).ok());
    return app.calls;
}

std::string joined(const std::vector<std::string>& chunks) {
    std::string stream;
    for (const std::string& chunk : chunks)
        stream += chunk;
    return stream;
}

TEST(Framing, CutsStreamsIntoEvents) {
    for (const FramingCase& c : framing_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feed_chunks(c.chunks), c.calls);
        // However the bytes are cut, the events are the same.
        const std::string stream = joined(c.chunks);
        EXPECT_EQ(feed_chunks({stream}), without_chunk_marks(c.calls));
        EXPECT_EQ(feed_bytewise(stream), without_chunk_marks(c.calls));
    }
}

template <class... Parts>
std::string cat(const Parts&... parts) {
    std::string text;
    (text += ... += parts);
    return text;
}

const std::string kGruess = "gr\xC3\xBC\xC3\x9F";
const std::string kStrasse =
    "stra\xC3\x9F"
    "e";

// Many events with multi-byte text, CR LF, comments, invalid bytes and notifications.
std::string generated_stream(int events) {
    std::string stream;
    for (int i = 0; i < events; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 4) {
            case 0:
                stream += cat("event: new\r\ndata: {\"id\":", n, ",\"title\":\"", kGruess, " ", n,
                              "\",\"level\":\"", kStrasse, "\"}\r\n\r\n");
                break;
            case 1:
                stream += cat(": keep-alive\n\nid: ", n, "\ndata: \xE2\x82\xAC", n, "\ndata:\n\n");
                break;
            case 2:
                stream += cat("event: tick\ndata:\xE3\x80\x80", n, " \xF0\x9F\x98\x80\xFF\n\n");
                break;
            default:
                stream += cat("data: ", std::string(static_cast<std::size_t>(i), 'x'), "\n\n\n");
                break;
        }
    }
    return stream;
}

TEST(Framing, ByteByByteGivesTheSameEventsAsWhole) {
    const std::string stream = generated_stream(400);
    const std::vector<std::string> whole = feed_chunks({stream});
    ASSERT_EQ(whole.size(), 500U);  // 400 events and 100 notifications
    const std::vector<std::string> first_blocks = {
        sse("new", cat(R"({"id":0,"title":")", kGruess, R"( 0","level":")", kStrasse, R"("})")),
        note(cat("[STRASSE] ", kGruess, " 0")),
        sse("message",
            "\xE2\x82\xAC"
            "1\n"),
        sse("tick", cat("2 \xF0\x9F\x98\x80", kFffd)),
        sse("message", std::string(3, 'x')),
    };
    EXPECT_EQ(std::vector(whole.begin(), whole.begin() + 5), first_blocks);
    EXPECT_EQ(feed_bytewise(stream), whole);

    std::vector<std::string> sevens;
    for (std::size_t i = 0; i < stream.size(); i += 7) {
        sevens.push_back(stream.substr(i, 7));
    }
    EXPECT_EQ(without_chunk_marks(feed_chunks(sevens)), whole);
}

class CountingApp : public kp::EventSink {
  public:
    bool emit(std::string_view /*name*/, const nlohmann::json& /*payload*/) override {
        ++events;
        return true;
    }
    void notify(const kp::Notification& /*notification*/) override {}
    int events = 0;
};

constexpr const char* kCapFailure = "event stream sent more than 16 MiB without an event boundary";

TEST(Framing, PendingTextWithoutBoundaryIsCapped) {
    CountingApp app;
    SseFramer framer([&app](const kp::SseEvent& event) { kp::forward_event(event, app); });
    const std::string mebibyte(std::size_t{1} << 20U, 'a');
    ASSERT_TRUE(framer.feed("data: ").ok());
    std::size_t pending = 6;
    while (pending < SseFramer::kMaxPendingText) {
        const std::size_t size = std::min(mebibyte.size(), SseFramer::kMaxPendingText - pending);
        ASSERT_TRUE(framer.feed(std::string_view(mebibyte).substr(0, size)).ok());
        pending += size;
    }
    const kp::Status status = framer.feed("a");  // one byte past the cap
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), kCapFailure);
    EXPECT_EQ(app.events, 0);
}

TEST(Framing, CapCountsOnlyTextAfterTheLastBoundary) {
    CountingApp app;
    SseFramer framer([&app](const kp::SseEvent& event) { kp::forward_event(event, app); });
    // One chunk far larger than the cap: finished events, then an unfinished
    // block exactly as long as the cap allows.
    const std::string event = "data: " + std::string(std::size_t{1} << 20U, 'x') + "\n\n";
    std::string chunk;
    for (int i = 0; i < 17; ++i)
        chunk += event;
    chunk += std::string(SseFramer::kMaxPendingText, 'y');
    ASSERT_TRUE(framer.feed(chunk).ok());
    EXPECT_EQ(app.events, 17);
    const kp::Status status = framer.feed("y");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), kCapFailure);
}

}  // namespace
