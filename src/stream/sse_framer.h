#pragma once
// Cuts the event stream's bytes into events; what happens to them is the caller's.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "core/utf8_decoder.h"

namespace kp {

struct SseEvent {
    std::string name;
    std::string data;
};

class SseFramer {
  public:
    // A server that never sends a blank line would otherwise make the pending
    // text grow until memory runs out; no real event comes near this size.
    static constexpr std::size_t kMaxPendingText = std::size_t{16} * 1024 * 1024;

    // One framer serves one connection attempt: nothing carries over to the next.
    using OnEvent = std::function<void(const SseEvent&)>;
    explicit SseFramer(OnEvent on_event) : on_event_(std::move(on_event)) {}

    // Processes one chunk completely: hands every finished event to `on_event`,
    // in order. Fails only when the
    // pending text grows past its cap; the attempt must then end.
    Status feed(std::string_view chunk);

  private:
    void append_text(std::string_view chunk);
    void forward_finished_blocks();
    void forward_block(std::string_view block);
    void compact();
    void discard_pending();

    OnEvent on_event_;
    Utf8StreamDecoder decoder_;
    // Decoded text; everything before `block_start_` is already forwarded and
    // is dropped only now and then, so a long block costs no repeated copying.
    std::string pending_;
    std::size_t block_start_ = 0;
    // Where the search for the next blank line resumes, so text arriving in
    // small chunks is not searched again from the block's start every time.
    std::size_t scan_from_ = 0;
};

}  // namespace kp
