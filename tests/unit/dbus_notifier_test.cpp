#include "notify/dbus_notifier.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/owned.h"
#include "main_loop.h"
#include "stream/sse_framer.h"
#include "stream/stream_task.h"

namespace {

using namespace std::chrono_literals;

using ConnectionPtr = kp::GObjectPtr<GDBusConnection>;

// Reaching a private bus can take a while on a loaded machine.
bool run_until(const std::function<bool()>& done) {
    return kp::test::run_until(done, 20s);
}

struct NotifyCall {
    std::string signature;
    std::string app_name;
    guint32 replaces_id = 0;
    std::string icon;
    std::string summary;
    std::string body;
    gsize action_count = 0;
    // Every hint, its value printed as GVariant text ("byte 0x02", "'kolvane-panel'").
    std::map<std::string, std::string> hints;
    gint32 expire_timeout = 0;
};

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kServerInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
  </interface>
</node>)";

// A notification server on its own connection to the test bus, writing down
// every Notify call it receives.
class FakeNotificationServer {
  public:
    // Most desktops' servers read bodies as markup, so the fake does too.
    // Fatal assertions cannot leave a constructor, so the work is in serve().
    explicit FakeNotificationServer(bool body_markup = true, std::string server_name = "fake")
        : name(std::move(server_name)), body_markup_(body_markup) {
        serve();
    }

    ~FakeNotificationServer() {
        if (registration_ != 0)
            g_dbus_connection_unregister_object(connection_.get(), registration_);
        if (connection_)
            g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
        if (node_ != nullptr)
            g_dbus_node_info_unref(node_);
    }
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    // What GetServerInformation answers as the server's name.
    std::string name;
    std::vector<NotifyCall> calls;
    // While set, GetCapabilities is answered only by answer_capabilities(),
    // so a test can act while a client waits for that answer.
    bool hold_capabilities = false;
    std::vector<GDBusMethodInvocation*> held_capabilities;

    void answer_capabilities() {
        for (GDBusMethodInvocation* invocation : held_capabilities)
            return_capabilities(invocation);
        held_capabilities.clear();
    }

  private:
    void serve() {
        GError* error = nullptr;
        connection_.reset(g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error));
        ASSERT_NE(connection_, nullptr) << error->message;
        node_ = g_dbus_node_info_new_for_xml(kServerInterface, &error);
        ASSERT_NE(node_, nullptr) << error->message;
        static const GDBusInterfaceVTable vtable = {
            &FakeNotificationServer::on_method_call, nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(
            connection_.get(), kServerPath, node_->interfaces[0], &vtable, this, nullptr, &error);
        ASSERT_NE(registration_, 0U) << error->message;
        own_name();
    }

    void own_name() {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kServerName, 4U),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_NE(reply, nullptr) << error->message;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        ASSERT_EQ(result, 1U);  // primary owner
    }

    static void on_method_call(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                               const gchar* /*path*/, const gchar* /*interface*/,
                               const gchar* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer self) {
        auto* server = static_cast<FakeNotificationServer*>(self);
        const std::string name = method;
        if (name == "Notify") {
            server->calls.push_back(read_call(parameters));
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(u)", static_cast<guint32>(server->calls.size())));
        } else if (name == "GetCapabilities" && server->hold_capabilities) {
            server->held_capabilities.push_back(invocation);
        } else if (name == "GetCapabilities") {
            server->return_capabilities(invocation);
        } else {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ssss)", server->name.c_str(), "tests", "1", "1.2"));
        }
    }

    void return_capabilities(GDBusMethodInvocation* invocation) const {
        const gchar* capabilities[] = {"body", body_markup_ ? "body-markup" : nullptr, nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    }

    static NotifyCall read_call(GVariant* parameters) {
        NotifyCall call;
        call.signature = g_variant_get_type_string(parameters);
        const gchar* app_name = nullptr;
        const gchar* icon = nullptr;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        GVariant* actions = nullptr;
        GVariant* hints = nullptr;
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &call.replaces_id, &icon,
                      &summary, &body, &actions, &hints, &call.expire_timeout);
        call.app_name = app_name;
        call.icon = icon;
        call.summary = summary;
        call.body = body;
        call.action_count = g_variant_n_children(actions);
        GVariantIter iter;
        g_variant_iter_init(&iter, hints);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            const kp::GText text(g_variant_print(value, TRUE));
            call.hints[key] = text.get();
            g_variant_unref(value);
        }
        g_variant_unref(actions);
        g_variant_unref(hints);
        return call;
    }

    bool body_markup_;
    ConnectionPtr connection_;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
};

// Every test gets a session bus of its own, torn down (with the process's
// session bus connection) at its end.
class DbusNotifierTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
    }
    void TearDown() override {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

  private:
    GTestDBus* bus_ = nullptr;
};

// The desktop side of the application handle, as the shell wires it.
class NotifierApp : public kp::EventSink {
  public:
    bool emit(std::string_view /*name*/, const nlohmann::json& /*payload*/) override {
        return true;
    }
    void notify(const kp::Notification& notification) override { notifier.notify(notification); }
    kp::DbusNotifier notifier;
};

// Makes sure everything sent on the process's session bus connection so far
// has been handled by the bus: it answers one connection's calls in order.
void settle_session_bus() {
    GError* error = nullptr;
    const ConnectionPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    ASSERT_NE(bus, nullptr) << error->message;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    g_variant_unref(reply);
}

// The desktop file's name, without ".desktop"; no urgency unless critical.
const std::map<std::string, std::string> kPlainHints = {{"desktop-entry", "'kolvane-panel'"}};

void expect_plain_notification(const NotifyCall& call, const std::string& summary,
                               const std::string& body) {
    EXPECT_EQ(call.signature, "(susssasa{sv}i)");
    EXPECT_EQ(call.app_name, "backend_tests");
    EXPECT_EQ(call.icon, "backend_tests");
    EXPECT_EQ(call.replaces_id, 0U);
    EXPECT_EQ(call.summary, summary);
    EXPECT_EQ(call.body, body);
    EXPECT_EQ(call.action_count, 0U);
    EXPECT_EQ(call.hints, kPlainHints);
    EXPECT_EQ(call.expire_timeout, -1);
}

TEST_F(DbusNotifierTest, EveryNewEventBecomesItsOwnNotification) {
    FakeNotificationServer server;
    NotifierApp app;
    kp::SseFramer framer([&app](const kp::SseEvent& event) { kp::forward_event(event, app); });
    // Both arrive before the bus is reached and wait for it.
    ASSERT_TRUE(framer
                    .feed("event: new\ndata: {\"id\":7,\"title\":\"Disk space\",\"level\":"
                          "\"warning\",\"message\":\"Disk almost full\"}\n\n"
                          "event: new\ndata: {\"id\":7,\"title\":\"Disk space\"}\n\n")
                    .ok());
    EXPECT_EQ(app.notifier.queued(), 2U);
    ASSERT_TRUE(run_until([&] { return server.calls.size() == 2; }));

    ASSERT_TRUE(framer.feed("event: new\ndata: {\"notif_id\":7}\n\n").ok());
    ASSERT_TRUE(run_until([&] { return server.calls.size() == 3; }));
    expect_plain_notification(server.calls[0], "[WARNING] Disk space", "Disk almost full");
    expect_plain_notification(server.calls[1], "[INFO] Disk space", "");
    expect_plain_notification(server.calls[2], "[INFO] New Notification", "");
}

// Critical messages carry urgency critical (byte 2), which desktops show under
// Do Not Disturb and ahead of their queue; every other level leaves the
// urgency to the server.
TEST_F(DbusNotifierTest, OnlyCriticalMessagesCarryUrgency) {
    FakeNotificationServer server;
    NotifierApp app;
    kp::SseFramer framer([&app](const kp::SseEvent& event) { kp::forward_event(event, app); });
    for (const char* level : {"critical", "error", "warning", "info", "success", "CRITICAL"}) {
        ASSERT_TRUE(framer
                        .feed(std::string("event: new\ndata: {\"id\":1,\"level\":\"") + level +
                              "\",\"title\":\"t\",\"message\":\"m\"}\n\n")
                        .ok());
    }
    ASSERT_TRUE(run_until([&] { return server.calls.size() == 6; }));
    auto critical_hints = kPlainHints;
    critical_hints["urgency"] = "byte 0x02";
    const std::vector<std::map<std::string, std::string>> expected = {
        critical_hints, kPlainHints, kPlainHints, kPlainHints, kPlainHints, critical_hints};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(server.calls[i].hints, expected[i]);
    }
    EXPECT_EQ(server.calls[0].summary, "[CRITICAL] t");
}

// One notification with markup characters in summary and body, as the server
// with or without body markup receives it.
NotifyCall sent_to_server(bool body_markup, const std::string& summary, const std::string& body) {
    const FakeNotificationServer server(body_markup);
    kp::DbusNotifier notifier;
    notifier.notify({summary, body});
    EXPECT_TRUE(run_until([&] { return server.calls.size() == 1; }));
    EXPECT_EQ(notifier.body_markup(), body_markup);
    return server.calls.empty() ? NotifyCall{} : server.calls[0];
}

const std::string kMarkupBody = "load < 5 & rising <b>x</b> <a href=\"file:///\">y</a>";
const std::string kMarkupSummary = "[INFO] <b>as is</b> & more";

TEST_F(DbusNotifierTest, BodyIsEscapedWhereTheServerReadsMarkup) {
    // The summary is plain text in the protocol; only the body is markup.
    expect_plain_notification(sent_to_server(true, kMarkupSummary, kMarkupBody), kMarkupSummary,
                              "load &lt; 5 &amp; rising &lt;b&gt;x&lt;/b&gt; &lt;a "
                              "href=&quot;file:///&quot;&gt;y&lt;/a&gt;");
}

TEST_F(DbusNotifierTest, BodyIsSentAsIsWhereTheServerReadsPlainText) {
    expect_plain_notification(sent_to_server(false, kMarkupSummary, kMarkupBody), kMarkupSummary,
                              kMarkupBody);
}

TEST_F(DbusNotifierTest, TextThatIsNotValidForTheBusIsRepaired) {
    FakeNotificationServer server;
    kp::DbusNotifier notifier;
    notifier.notify({std::string("a\0b", 3), "x\xFFy"});
    ASSERT_TRUE(run_until([&] { return server.calls.size() == 1; }));
    expect_plain_notification(server.calls[0],
                              "a\xEF\xBF\xBD"
                              "b",
                              "x\xEF\xBF\xBDy");
}

TEST_F(DbusNotifierTest, MissingServerIsIgnored) {
    kp::DbusNotifier notifier;
    notifier.notify({"[INFO] lost", ""});
    ASSERT_TRUE(run_until([&] { return notifier.bus_settled(); }));
    EXPECT_TRUE(notifier.has_bus());
    notifier.notify({"[INFO] lost too", ""});
    settle_session_bus();

    // A server that starts later gets what is sent from then on, and only that.
    FakeNotificationServer server;
    notifier.notify({"[INFO] seen", ""});
    ASSERT_TRUE(run_until([&] { return server.calls.size() == 1; }));
    expect_plain_notification(server.calls[0], "[INFO] seen", "");
}

// Whether the desktop shows notifications (and a screen reader reads them)
// follows the server as it comes and goes.
TEST_F(DbusNotifierTest, KnowsWhetherAServerIsThere) {
    kp::DbusNotifier notifier;
    ASSERT_TRUE(run_until([&] { return notifier.bus_settled(); }));
    EXPECT_FALSE(notifier.server_present());
    {
        const FakeNotificationServer server;
        ASSERT_TRUE(run_until([&] { return notifier.server_present(); }));
    }
    ASSERT_TRUE(run_until([&] { return !notifier.server_present(); }));
}

// GNOME Shell keeps three notifications of a program; the page's announcer
// must know, or a screen reader user loses what GNOME drops.
TEST_F(DbusNotifierTest, KnowsWhichServerRuns) {
    kp::DbusNotifier notifier;
    ASSERT_TRUE(run_until([&] { return notifier.bus_settled(); }));
    EXPECT_EQ(notifier.server_name(), "");
    {
        const FakeNotificationServer gnome(true, "gnome-shell");
        ASSERT_TRUE(run_until([&] { return notifier.server_name() == "gnome-shell"; }));
        EXPECT_EQ(kp::DbusNotifier::notifications_kept(notifier.server_name()), 3);
    }
    ASSERT_TRUE(run_until([&] { return notifier.server_name().empty(); }));
    const FakeNotificationServer other(true, "notify-osd");
    ASSERT_TRUE(run_until([&] { return notifier.server_name() == "notify-osd"; }));
    EXPECT_EQ(kp::DbusNotifier::notifications_kept(notifier.server_name()), 0);
}

// A panel started at login may be up before the desktop's notification server,
// and the server may be replaced by one that reads bodies differently.
TEST_F(DbusNotifierTest, EachNewServerIsAskedHowItReadsBodies) {
    kp::DbusNotifier notifier;
    ASSERT_TRUE(run_until([&] { return notifier.bus_settled(); }));
    EXPECT_FALSE(notifier.body_markup());
    {
        const FakeNotificationServer markup_server(true);
        ASSERT_TRUE(run_until([&] { return notifier.body_markup(); }));
        notifier.notify({"[INFO] first", kMarkupBody});
        ASSERT_TRUE(run_until([&] { return markup_server.calls.size() == 1; }));
        EXPECT_EQ(markup_server.calls[0].body,
                  "load &lt; 5 &amp; rising &lt;b&gt;x&lt;/b&gt; &lt;a "
                  "href=&quot;file:///&quot;&gt;y&lt;/a&gt;");
    }
    const FakeNotificationServer plain_server(false);
    ASSERT_TRUE(run_until([&] { return !notifier.body_markup(); }));
    notifier.notify({"[INFO] second", kMarkupBody});
    ASSERT_TRUE(run_until([&] { return plain_server.calls.size() == 1; }));
    EXPECT_EQ(plain_server.calls[0].body, kMarkupBody);
}

// The notifier has a server and sends at once; then a new server takes the
// name and is asked how it reads bodies. What comes meanwhile waits for that
// answer instead of being lost.
TEST_F(DbusNotifierTest, NotificationsWaitWhileANewServerIsAsked) {
    kp::DbusNotifier notifier;
    {
        const FakeNotificationServer first(false);
        ASSERT_TRUE(run_until([&] { return notifier.bus_settled(); }));
        notifier.notify({"[INFO] before", ""});
        ASSERT_TRUE(run_until([&] { return first.calls.size() == 1; }));
    }
    FakeNotificationServer second(true);
    second.hold_capabilities = true;
    ASSERT_TRUE(run_until([&] { return second.held_capabilities.size() == 1; }));
    notifier.notify({"[INFO] while asking", "a & b"});
    EXPECT_EQ(notifier.queued(), 1U);
    settle_session_bus();
    EXPECT_TRUE(second.calls.empty());

    second.answer_capabilities();
    ASSERT_TRUE(run_until([&] { return second.calls.size() == 1; }));
    expect_plain_notification(second.calls[0], "[INFO] while asking", "a &amp; b");
    EXPECT_EQ(notifier.queued(), 0U);
}

TEST_F(DbusNotifierTest, NotifierGoneBeforeTheBusArrives) {
    {
        kp::DbusNotifier notifier;
        notifier.notify({"[INFO] dropped", ""});
    }
    // The cancelled reply must not reach the destroyed notifier; tear-down waits
    // until the bus connection is released, so that reply has come by then.
    kp::DbusNotifier later;
    EXPECT_TRUE(run_until([&] { return later.bus_settled(); }));
}

TEST(DbusNotifier, MissingSessionBusIsIgnored) {
    const std::string saved = g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr
                                  ? g_getenv("DBUS_SESSION_BUS_ADDRESS")
                                  : std::string();
    const bool had_address = g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kolvane-test-bus", TRUE);
    {
        kp::DbusNotifier notifier;
        notifier.notify({"[INFO] nowhere", ""});
        EXPECT_TRUE(run_until([&] { return notifier.bus_settled(); }));
        EXPECT_FALSE(notifier.has_bus());
        EXPECT_EQ(notifier.queued(), 0U);
        notifier.notify({"[INFO] still nowhere", ""});
        EXPECT_EQ(notifier.queued(), 0U);
    }
    if (had_address) {
        g_setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), TRUE);
    } else {
        g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

}  // namespace
