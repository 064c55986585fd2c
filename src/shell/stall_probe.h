#pragma once
// Test builds only: measures how long the main loop ever went without running a
// 10 ms timer, and says so on standard error when it goes. The hostile-server
// benchmark reads the figure; a window that stalls stops drawing and answering.

#include <glib.h>

#include "core/owned.h"

namespace kp {

class StallProbe {
  public:
    StallProbe();
    ~StallProbe();
    StallProbe(const StallProbe&) = delete;
    StallProbe& operator=(const StallProbe&) = delete;

    // Milliseconds beyond the timer's own period, at worst, after start-up:
    // loading the page and starting its process are measured apart.
    gint64 longest_stall_ms() const { return longest_us_ / 1000; }

  private:
    static gboolean on_tick(gpointer self) noexcept;

    SourcePtr source_;
    gint64 started_us_ = 0;
    gint64 last_us_ = 0;
    gint64 longest_us_ = 0;
    gint64 longest_at_start_us_ = 0;
};

}  // namespace kp
