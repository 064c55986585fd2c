#pragma once
// Notices when a stream connection has most likely died without a word: the
// machine woke from sleep (logind's PrepareForSleep(false) on the system bus)
// or the network came back after being gone. Keep-alive would notice too, but
// only minutes later; until then the page would show "Connected" and miss
// every message.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "core/owned.h"

namespace kp {

inline constexpr const char* kResumedText = "connection lost: the system resumed from sleep";
inline constexpr const char* kNetworkBackText = "connection lost: the network came back";

class WakeWatch {
  public:
    using OnWake = std::function<void(const std::string& reason)>;

    // Watches `monitor` (may be null) at once; the system bus is added later
    // with `watch_bus`. `on_wake` runs on the main loop.
    WakeWatch(GNetworkMonitor* monitor, OnWake on_wake);
    virtual ~WakeWatch();
    WakeWatch(const WakeWatch&) = delete;
    WakeWatch& operator=(const WakeWatch&) = delete;

    // Listens for logind's sleep signal on `bus` (may be null: no system bus).
    void watch_bus(GDBusConnection* bus);

    // Public for the C callbacks that receive them.
    void sleep_changed(bool going_to_sleep);
    void network_changed(bool available);

  private:
    OnWake on_wake_;
    GObjectPtr<GDBusConnection> bus_;
    guint subscription_ = 0;
    bool network_available_ = true;
    // Declared last so it is disconnected before anything above goes.
    SignalConnection network_signal_;
    SignalConnection available_signal_;
};

// The program's watch: the default network monitor, and the system bus once
// it is reached. Without either, nothing is ever reported.
std::unique_ptr<WakeWatch> watch_system(WakeWatch::OnWake on_wake);

}  // namespace kp
