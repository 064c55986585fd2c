#pragma once
// Test builds only: measures how long the main loop ever went without running a
// 10 ms timer, and says so on standard error when it goes. The hostile-server
// benchmark reads the figure; a window that stalls stops drawing and answering.
// With KP_STALL_PROBE_REPORT naming a file, it also appends a line there every
// KP_STALL_PROBE_EVERY seconds (default 60): the longest stall since the last
// line, the number of sources attached to the main loop, and when that stall
// ended on the monotonic clock, so the soak can tell what it was doing then.

#include <glib.h>

#include <cstdio>
#include <vector>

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
    void report(gint64 now_us);
    std::size_t count_sources();

    SourcePtr source_;
    gint64 started_us_ = 0;
    gint64 last_us_ = 0;
    gint64 longest_us_ = 0;
    gint64 longest_at_start_us_ = 0;
    // The periodic report.
    Owned<FILE, fclose> report_file_;
    gint64 report_every_us_ = 0;
    gint64 next_report_us_ = 0;
    gint64 longest_since_report_us_ = 0;
    gint64 longest_since_report_at_us_ = 0;
    // Source ids are handed out in increasing order: the ids seen alive at the
    // last count, and the highest id counted, so each count looks only at
    // those and at the ids handed out since.
    std::vector<guint> live_ids_;
    guint highest_id_ = 0;
};

}  // namespace kp
