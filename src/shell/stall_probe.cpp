#include "shell/stall_probe.h"

#include <iostream>

#include "core/app_info.h"

namespace kp {

namespace {
constexpr guint kPeriodMs = 10;
constexpr gint64 kStartUpUs = gint64{5} * G_USEC_PER_SEC;
}  // namespace

StallProbe::StallProbe()
    : source_(g_timeout_source_new(kPeriodMs)),
      started_us_(g_get_monotonic_time()),
      last_us_(started_us_) {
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
    probe->last_us_ = now;
    return G_SOURCE_CONTINUE;
}

}  // namespace kp
