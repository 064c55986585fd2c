#include "shell/stall_probe.h"

#include <iostream>

#include "core/app_info.h"

namespace kp {

namespace {
constexpr guint kPeriodMs = 10;
}

StallProbe::StallProbe()
    : source_(g_timeout_source_new(kPeriodMs)), last_us_(g_get_monotonic_time()) {
    g_source_set_callback(source_.get(), &StallProbe::on_tick, this, nullptr);
    g_source_attach(source_.get(), nullptr);
}

StallProbe::~StallProbe() {
    std::cerr << kProgramName << ": longest loop stall " << longest_stall_ms() << " ms\n";
}

gboolean StallProbe::on_tick(gpointer self) noexcept {
    auto* probe = static_cast<StallProbe*>(self);
    const gint64 now = g_get_monotonic_time();
    const gint64 late = now - probe->last_us_ - gint64{kPeriodMs} * 1000;
    if (late > probe->longest_us_)
        probe->longest_us_ = late;
    probe->last_us_ = now;
    return G_SOURCE_CONTINUE;
}

}  // namespace kp
