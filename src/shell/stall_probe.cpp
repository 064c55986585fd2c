#include "shell/stall_probe.h"

#include <cstdlib>
#include <iostream>
#include <utility>

#include "core/app_info.h"

namespace kp {

namespace {
constexpr guint kPeriodMs = 10;
constexpr gint64 kStartUpUs = gint64{5} * G_USEC_PER_SEC;
constexpr gint64 kDefaultReportEverySeconds = 60;

gint64 report_every_us() {
    const char* every = g_getenv("KP_STALL_PROBE_EVERY");
    const gint64 seconds = every != nullptr ? g_ascii_strtoll(every, nullptr, 10) : 0;
    return (seconds > 0 ? seconds : kDefaultReportEverySeconds) * G_USEC_PER_SEC;
}

gboolean keep_nothing(gpointer /*data*/) noexcept {
    return G_SOURCE_REMOVE;
}
}  // namespace

StallProbe::StallProbe()
    : source_(g_timeout_source_new(kPeriodMs)),
      started_us_(g_get_monotonic_time()),
      last_us_(started_us_) {
    if (const char* path = g_getenv("KP_STALL_PROBE_REPORT")) {
        report_file_.reset(std::fopen(path, "a"));
        report_every_us_ = report_every_us();
        next_report_us_ = started_us_ + report_every_us_;
    }
    g_source_set_callback(source_.get(), &StallProbe::on_tick, this, nullptr);
    g_source_attach(source_.get(), nullptr);
}

StallProbe::~StallProbe() {
    std::cerr << kProgramName << ": longest loop stall " << longest_stall_ms() << " ms ("
              << longest_at_start_us_ / 1000 << " ms in the first 5 s)\n";
}

gboolean StallProbe::on_tick(gpointer self) noexcept {
    auto* probe = static_cast<StallProbe*>(self);
    const gint64 now = g_get_monotonic_time();
    const gint64 late = now - probe->last_us_ - gint64{kPeriodMs} * 1000;
    gint64& longest =
        now - probe->started_us_ < kStartUpUs ? probe->longest_at_start_us_ : probe->longest_us_;
    if (late > longest)
        longest = late;
    if (&longest == &probe->longest_us_ && late > probe->longest_since_report_us_) {
        probe->longest_since_report_us_ = late;
        probe->longest_since_report_at_us_ = now;
    }
    probe->last_us_ = now;
    if (probe->report_file_ && now >= probe->next_report_us_) {
        probe->report(now);
        // The count's own time is not a stall of the program.
        probe->last_us_ = g_get_monotonic_time();
    }
    return G_SOURCE_CONTINUE;
}

void StallProbe::report(gint64 now_us) {
    std::fprintf(report_file_.get(), "%.1f %" G_GINT64_FORMAT " %zu %.3f\n",
                 static_cast<double>(now_us - started_us_) / G_USEC_PER_SEC,
                 longest_since_report_us_ / 1000, count_sources(),
                 static_cast<double>(longest_since_report_at_us_) / G_USEC_PER_SEC);
    std::fflush(report_file_.get());
    longest_since_report_us_ = 0;
    next_report_us_ = now_us + report_every_us_;
}

std::size_t StallProbe::count_sources() {
    // Attaching a source tells the next id to be handed out.
    const SourcePtr marker(g_idle_source_new());
    g_source_set_callback(marker.get(), &keep_nothing, nullptr, nullptr);
    const guint next_id = g_source_attach(marker.get(), nullptr);
    std::vector<guint> live;
    for (const guint id : live_ids_) {
        if (g_main_context_find_source_by_id(nullptr, id) != nullptr)
            live.push_back(id);
    }
    for (guint id = highest_id_ + 1; id < next_id; ++id) {
        if (g_main_context_find_source_by_id(nullptr, id) != nullptr)
            live.push_back(id);
    }
    highest_id_ = next_id;
    live_ids_ = std::move(live);
    return live_ids_.size();
}

}  // namespace kp
