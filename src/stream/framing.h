#pragma once
// Cuts the event stream's bytes into events and forwards each to the page.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "core/result.h"
#include "core/utf8_decoder.h"

namespace kp {

class SseFramer {
  public:
    // A server that never sends a blank line would otherwise make the pending
    // text grow until memory runs out; no real event comes near this size.
    static constexpr std::size_t kMaxPendingText = std::size_t{16} * 1024 * 1024;

    // One framer serves one connection attempt: nothing carries over to the next.
    explicit SseFramer(AppHandle& app) : app_(app) {}

    // Processes one chunk completely: emits "sse-event" for every finished block
    // and hands the data of "new" events to the notifier. Fails only when the
    // pending text grows past its cap; the attempt must then end.
    Status feed(std::string_view chunk);

  private:
    void append_text(std::string_view chunk);
    void forward_finished_blocks();
    void forward_block(std::string_view block);
    void compact();
    void discard_pending();

    AppHandle& app_;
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
