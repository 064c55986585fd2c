#pragma once
// Drives the default GLib main context from a test until something is true.

#include <chrono>
#include <functional>

#include <glib.h>

namespace kp::test {

// Dispatches main-loop work until `done` holds or `limit` passes; returns
// whether `done` held. Wakes up now and then so the condition is re-checked
// even when nothing is dispatched.
inline bool run_until(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const guint ticker = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = done();
    while (!held && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        held = done();
    }
    g_source_remove(ticker);
    return held;
}

// Dispatches main-loop work for `span`, for checking that nothing happens.
inline void run_for(std::chrono::milliseconds span) {
    run_until([] { return false; }, span);
}

}  // namespace kp::test
