#include "stream/wake_watch.h"

#include <utility>

namespace kp {
namespace {

void on_prepare_for_sleep(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                          const gchar* /*interface*/, const gchar* /*signal*/, GVariant* parameters,
                          gpointer watch) noexcept {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
        return;
    gboolean going_to_sleep = FALSE;
    g_variant_get(parameters, "(b)", &going_to_sleep);
    fence_exceptions("reporting a wake-up", [&] {
        static_cast<WakeWatch*>(watch)->sleep_changed(going_to_sleep != FALSE);
    });
}

void on_network_changed(GNetworkMonitor* /*monitor*/, gboolean available, gpointer watch) noexcept {
    fence_exceptions("reporting a network change",
                     [&] { static_cast<WakeWatch*>(watch)->network_changed(available != FALSE); });
}

// NetworkManager's monitor tells a change of availability only through the
// property: "network-changed" comes from route changes, which may come first.
void on_available_notified(GObject* monitor, GParamSpec* /*spec*/, gpointer watch) noexcept {
    const bool available =
        g_network_monitor_get_network_available(G_NETWORK_MONITOR(monitor)) != FALSE;
    fence_exceptions("reporting a network change",
                     [&] { static_cast<WakeWatch*>(watch)->network_changed(available); });
}

// Travels through g_bus_get to its callback. The bus set-up is never cancelled
// (the system bus connection is shared by the whole process); a watch that
// went meanwhile has cancelled `gone`.
struct BusRequest {
    GObjectPtr<GCancellable> gone;
    WakeWatch* watch;
};

void on_system_bus(GObject* /*source*/, GAsyncResult* result, gpointer data) noexcept {
    const std::unique_ptr<BusRequest> request(static_cast<BusRequest*>(data));
    GError* error = nullptr;
    const GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &error));
    g_clear_error(&error);  // no system bus: no wake-ups are reported
    if (!bus || g_cancellable_is_cancelled(request->gone.get()))
        return;
    // The shared connection would otherwise end the process when the bus goes.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    request->watch->watch_bus(bus.get());
}

// Owns the watch and the token that tells a late bus answer it is gone.
class SystemWakeWatch final : public WakeWatch {
  public:
    using WakeWatch::WakeWatch;
    ~SystemWakeWatch() override { g_cancellable_cancel(gone_.get()); }
    SystemWakeWatch(const SystemWakeWatch&) = delete;
    SystemWakeWatch& operator=(const SystemWakeWatch&) = delete;

    void reach_bus() {
        auto request = std::make_unique<BusRequest>(BusRequest{share_object(gone_.get()), this});
        g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, &on_system_bus, request.release());
    }

  private:
    GObjectPtr<GCancellable> gone_{g_cancellable_new()};
};

}  // namespace

WakeWatch::WakeWatch(GNetworkMonitor* monitor, OnWake on_wake) : on_wake_(std::move(on_wake)) {
    if (monitor == nullptr)
        return;
    network_available_ = g_network_monitor_get_network_available(monitor) != FALSE;
    network_signal_ =
        SignalConnection(monitor, "network-changed", G_CALLBACK(on_network_changed), this);
    available_signal_ = SignalConnection(monitor, "notify::network-available",
                                         G_CALLBACK(on_available_notified), this);
}

WakeWatch::~WakeWatch() {
    if (subscription_ != 0)
        g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

void WakeWatch::watch_bus(GDBusConnection* bus) {
    if (bus == nullptr || subscription_ != 0)
        return;
    bus_ = share_object(bus);
    subscription_ = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_prepare_for_sleep, this,
        nullptr);
}

void WakeWatch::sleep_changed(bool going_to_sleep) {
    if (!going_to_sleep)
        on_wake_(kResumedText);
}

void WakeWatch::network_changed(bool available) {
    // Only a return counts: a network that merely changes (a new address, a
    // second interface) leaves a working connection alone.
    const bool came_back = available && !network_available_;
    network_available_ = available;
    if (came_back)
        on_wake_(kNetworkBackText);
}

std::unique_ptr<WakeWatch> watch_system(WakeWatch::OnWake on_wake) {
    auto watch =
        std::make_unique<SystemWakeWatch>(g_network_monitor_get_default(), std::move(on_wake));
    watch->reach_bus();
    return watch;
}

}  // namespace kp
