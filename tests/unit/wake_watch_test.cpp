#include "stream/wake_watch.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/owned.h"
#include "main_loop.h"

namespace kp {
namespace {

using namespace std::chrono_literals;
using ConnectionPtr = GObjectPtr<GDBusConnection>;

ConnectionPtr connect_to(const char* address) {
    return ConnectionPtr(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
}

// A private bus standing in for the system bus, with a fake logind on it.
class FakeLogind : public testing::Test {
  protected:
    void SetUp() override {
        bus_ = GObjectPtr<GTestDBus>(g_test_dbus_new(G_TEST_DBUS_NONE));
        g_test_dbus_up(bus_.get());
        logind_ = connect_to(g_test_dbus_get_bus_address(bus_.get()));
        ASSERT_NE(logind_, nullptr);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            logind_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4U),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_NE(reply, nullptr) << error->message;
        g_variant_unref(reply);
        watcher_bus_ = connect_to(g_test_dbus_get_bus_address(bus_.get()));
        ASSERT_NE(watcher_bus_, nullptr);
    }
    void TearDown() override {
        logind_.reset();
        watcher_bus_.reset();
        g_test_dbus_down(bus_.get());
    }

    void prepare_for_sleep(bool going) {
        g_dbus_connection_emit_signal(logind_.get(), nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForSleep",
                                      g_variant_new("(b)", going), nullptr);
        g_dbus_connection_flush_sync(logind_.get(), nullptr, nullptr);
    }

    // Waits until the watcher's connection has seen everything sent so far.
    void settle() {
        GVariant* reply = g_dbus_connection_call_sync(
            watcher_bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr);
        if (reply != nullptr)
            g_variant_unref(reply);
        test::run_for(50ms);
    }

    GObjectPtr<GTestDBus> bus_;
    ConnectionPtr logind_;
    ConnectionPtr watcher_bus_;
    std::vector<std::string> wakes_;
};

TEST_F(FakeLogind, OnlyTheResumeIsAWakeUp) {
    WakeWatch watch(nullptr, [this](const std::string& reason) { wakes_.push_back(reason); });
    watch.watch_bus(watcher_bus_.get());
    settle();  // the subscription has reached the bus

    prepare_for_sleep(true);
    settle();
    EXPECT_TRUE(wakes_.empty());
    prepare_for_sleep(false);
    ASSERT_TRUE(test::run_until([&] { return !wakes_.empty(); }));
    settle();
    EXPECT_EQ(wakes_, std::vector<std::string>{kResumedText});
}

TEST_F(FakeLogind, GoneWatchHearsNothing) {
    {
        WakeWatch watch(nullptr, [this](const std::string& reason) { wakes_.push_back(reason); });
        watch.watch_bus(watcher_bus_.get());
        settle();
    }
    prepare_for_sleep(false);
    settle();
    EXPECT_TRUE(wakes_.empty());
}

}  // namespace
}  // namespace kp

// A network monitor the test switches by hand.
struct FakeMonitor {
    GObject parent;
    gboolean available;
};
struct FakeMonitorClass {
    GObjectClass parent_class;
};

namespace {

enum { kPropAvailable = 1, kPropMetered, kPropConnectivity };

gboolean fake_monitor_initable_init(GInitable* /*initable*/, GCancellable* /*cancellable*/,
                                    GError** /*error*/) {
    return TRUE;
}
void fake_monitor_initable_iface_init(GInitableIface* iface) {
    iface->init = fake_monitor_initable_init;
}
void fake_monitor_iface_init(GNetworkMonitorInterface* /*iface*/) {}

}  // namespace

G_DEFINE_TYPE_WITH_CODE(FakeMonitor, fake_monitor, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, fake_monitor_initable_iface_init)
                            G_IMPLEMENT_INTERFACE(G_TYPE_NETWORK_MONITOR, fake_monitor_iface_init))

static void fake_monitor_init(FakeMonitor* self) {
    self->available = TRUE;
}

static void fake_monitor_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    auto* self = reinterpret_cast<FakeMonitor*>(object);
    switch (id) {
        case kPropAvailable:
            g_value_set_boolean(value, self->available);
            break;
        case kPropMetered:
            g_value_set_boolean(value, FALSE);
            break;
        case kPropConnectivity:
            g_value_set_enum(value, G_NETWORK_CONNECTIVITY_FULL);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

static void fake_monitor_class_init(FakeMonitorClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->get_property = fake_monitor_get_property;
    g_object_class_override_property(object, kPropAvailable, "network-available");
    g_object_class_override_property(object, kPropMetered, "network-metered");
    g_object_class_override_property(object, kPropConnectivity, "connectivity");
}

namespace kp {
namespace {

void set_available(FakeMonitor* monitor, bool available) {
    monitor->available = available;
    g_signal_emit_by_name(monitor, "network-changed", static_cast<gboolean>(available));
}

TEST(WakeWatchNetwork, OnlyANetworkThatComesBackIsAWakeUp) {
    const GObjectPtr<FakeMonitor> fake(
        static_cast<FakeMonitor*>(g_object_new(fake_monitor_get_type(), nullptr)));
    std::vector<std::string> wakes;
    WakeWatch watch(G_NETWORK_MONITOR(fake.get()),
                    [&](const std::string& reason) { wakes.push_back(reason); });
    // Online, and still online after a change: nothing.
    set_available(fake.get(), true);
    set_available(fake.get(), false);
    set_available(fake.get(), false);
    EXPECT_TRUE(wakes.empty());
    set_available(fake.get(), true);
    set_available(fake.get(), true);
    EXPECT_EQ(wakes, std::vector<std::string>{kNetworkBackText});
}

// NetworkManager's monitor: the property changes, "network-changed" may not come.
void notify_available(FakeMonitor* monitor, bool available) {
    monitor->available = available;
    g_object_notify(G_OBJECT(monitor), "network-available");
}

TEST(WakeWatchNetwork, AReturnToldOnlyByThePropertyCountsOnce) {
    const GObjectPtr<FakeMonitor> fake(
        static_cast<FakeMonitor*>(g_object_new(fake_monitor_get_type(), nullptr)));
    std::vector<std::string> wakes;
    WakeWatch watch(G_NETWORK_MONITOR(fake.get()),
                    [&](const std::string& reason) { wakes.push_back(reason); });
    notify_available(fake.get(), false);
    EXPECT_TRUE(wakes.empty());
    notify_available(fake.get(), true);
    // The signal that may follow the property tells the same return.
    g_signal_emit_by_name(fake.get(), "network-changed", TRUE);
    EXPECT_EQ(wakes, std::vector<std::string>{kNetworkBackText});
}

TEST(WakeWatchNetwork, StartingOfflineCountsTheFirstReturn) {
    const GObjectPtr<FakeMonitor> fake(
        static_cast<FakeMonitor*>(g_object_new(fake_monitor_get_type(), nullptr)));
    fake->available = FALSE;
    std::vector<std::string> wakes;
    WakeWatch watch(G_NETWORK_MONITOR(fake.get()),
                    [&](const std::string& reason) { wakes.push_back(reason); });
    set_available(fake.get(), true);
    EXPECT_EQ(wakes, std::vector<std::string>{kNetworkBackText});
}

TEST(WakeWatchNetwork, WithoutBusOrMonitorNothingHappens) {
    std::vector<std::string> wakes;
    {
        WakeWatch watch(nullptr, [&](const std::string& reason) { wakes.push_back(reason); });
        watch.watch_bus(nullptr);
        test::run_for(50ms);
    }
    const char* saved = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string restore = saved != nullptr ? saved : "";
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kolvane-system-bus", TRUE);
    {
        auto watch = watch_system([&](const std::string& reason) { wakes.push_back(reason); });
        test::run_for(200ms);
    }
    test::run_for(50ms);
    if (saved != nullptr) {
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", restore.c_str(), TRUE);
    } else {
        g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    EXPECT_TRUE(wakes.empty());
}

}  // namespace
}  // namespace kp
