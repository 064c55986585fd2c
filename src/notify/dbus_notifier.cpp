#include "notify/dbus_notifier.h"

#include "core/app_info.h"

namespace kp {

namespace {

// The executable's file name names the application and its icon, whatever
// name the process was started under.
std::string read_executable_name() {
    const GText path(g_file_read_link("/proc/self/exe", nullptr));
    if (path)
        return GText(g_path_get_basename(path.get())).get();
    const gchar* program = g_get_prgname();
    return program != nullptr ? program : "";
}

const std::string& executable_name() {
    static const std::string name = read_executable_name();
    return name;
}

// D-Bus strings must be valid UTF-8 without NUL; anything else is replaced
// rather than letting the message fail to build.
GVariant* bus_string(const std::string& text) {
    return g_variant_new_take_string(
        g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

// Where the server reads the body as markup, a message's "<", "&" and tags
// must show as written, never as formatting, links or images.
GVariant* body_string(const std::string& text, bool markup) {
    if (!markup)
        return bus_string(text);
    const GText valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return g_variant_new_take_string(g_markup_escape_text(valid.get(), -1));
}

// The desktop file names the sender, so the desktop shows the program's own
// name and icon and files the notifications under it. Urgency is set only for
// critical messages: without it a desktop may hide them under Do Not Disturb
// or leave them behind a queue of ordinary ones.
GVariant* notify_hints(bool critical) {
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(std::string(kProgramName).c_str()));
    if (critical) {
        constexpr guint8 kUrgencyCritical = 2;
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(kUrgencyCritical));
    }
    return g_variant_builder_end(&hints);
}

GVariant* notify_arguments(const Notification& notification, bool markup) {
    const std::string& app_name = executable_name();
    return g_variant_new("(@su@s@s@s@as@a{sv}i)", bus_string(app_name), /*replaces_id=*/0U,
                         bus_string(app_name), bus_string(notification.summary),
                         body_string(notification.body, markup),
                         g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0),
                         notify_hints(notification.critical), /*expire_timeout=*/-1);
}

}  // namespace

// Travels through g_bus_get to its callback, which owns it from then on.
struct DbusNotifier::BusRequest {
    GObjectPtr<GCancellable> cancellable;
    DbusNotifier* notifier;
};

void DbusNotifier::free_request(gpointer request) noexcept {
    const std::unique_ptr<BusRequest> owned(static_cast<BusRequest*>(request));
}

DbusNotifier::DbusNotifier() : cancellable_(g_cancellable_new()) {
    auto request = std::make_unique<BusRequest>(BusRequest{share_object(cancellable_.get()), this});
    // The cancellable is not handed to g_bus_get: the session bus connection is
    // shared by the whole process, and cancelling its set-up would leave it
    // failed for every other user too.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &DbusNotifier::on_bus_ready, request.release());
}

DbusNotifier::~DbusNotifier() {
    g_cancellable_cancel(cancellable_.get());
    if (server_watch_ != 0)
        g_bus_unwatch_name(server_watch_);
}

void DbusNotifier::on_bus_ready(GObject* /*source*/, GAsyncResult* result,
                                gpointer request_data) noexcept {
    const std::unique_ptr<BusRequest> request(static_cast<BusRequest*>(request_data));
    GError* error = nullptr;
    GObjectPtr<GDBusConnection> connection(g_bus_get_finish(result, &error));
    g_clear_error(&error);  // no session bus: notifications are dropped silently
    if (g_cancellable_is_cancelled(request->cancellable.get())) {
        return;  // the notifier is gone; the connection reference is dropped here
    }
    fence_exceptions("sending queued notifications",
                     [&] { request->notifier->take_bus(std::move(connection)); });
}

void DbusNotifier::take_bus(GObjectPtr<GDBusConnection> connection) {
    connection_ = std::move(connection);
    if (!connection_) {
        settle(false);
        return;
    }
    ask_capabilities();
    // A panel started at login can be up before the desktop's notification
    // server, and a server can be replaced; each new one is asked what it reads.
    auto request = std::make_unique<BusRequest>(BusRequest{share_object(cancellable_.get()), this});
    server_watch_ = g_bus_watch_name_on_connection(
        connection_.get(), "org.freedesktop.Notifications", G_BUS_NAME_WATCHER_FLAGS_NONE,
        &DbusNotifier::on_server_appeared, &DbusNotifier::on_server_vanished, request.release(),
        &free_request);
}

// Whether the server reads bodies as markup decides how every body is sent, so
// notifications wait in the queue until it has answered.
void DbusNotifier::ask_capabilities() {
    asking_ = true;
    auto request = std::make_unique<BusRequest>(BusRequest{share_object(cancellable_.get()), this});
    g_dbus_connection_call(connection_.get(), "org.freedesktop.Notifications",
                           "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                           "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(),
                           &DbusNotifier::on_capabilities, request.release());
    auto about = std::make_unique<BusRequest>(BusRequest{share_object(cancellable_.get()), this});
    g_dbus_connection_call(connection_.get(), "org.freedesktop.Notifications",
                           "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                           "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(),
                           &DbusNotifier::on_server_information, about.release());
}

void DbusNotifier::on_server_information(GObject* source, GAsyncResult* result,
                                         gpointer request_data) noexcept {
    const std::unique_ptr<BusRequest> request(static_cast<BusRequest*>(request_data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    g_clear_error(&error);  // no server, or one that does not say: nothing is known of it
    std::string name;
    if (reply != nullptr) {
        const gchar* text = nullptr;
        g_variant_get(reply, "(&ssss)", &text, nullptr, nullptr, nullptr);
        name = text;
        g_variant_unref(reply);
    }
    if (g_cancellable_is_cancelled(request->cancellable.get()))
        return;  // the notifier is gone
    request->notifier->server_name_ = std::move(name);
}

int DbusNotifier::notifications_kept(std::string_view name) {
    return name == "gnome-shell" ? 3 : 0;
}

void DbusNotifier::on_server_appeared(GDBusConnection* /*connection*/, const gchar* /*name*/,
                                      const gchar* /*owner*/, gpointer request_data) noexcept {
    const auto* request = static_cast<const BusRequest*>(request_data);
    if (g_cancellable_is_cancelled(request->cancellable.get()))
        return;
    DbusNotifier* notifier = request->notifier;
    notifier->server_present_ = true;
    // The first answer may still be on its way; it comes from this same server.
    if (!notifier->asking_)
        fence_exceptions("asking the notification server", [&] { notifier->ask_capabilities(); });
}

void DbusNotifier::on_server_vanished(GDBusConnection* /*connection*/, const gchar* /*name*/,
                                      gpointer request_data) noexcept {
    const auto* request = static_cast<const BusRequest*>(request_data);
    if (g_cancellable_is_cancelled(request->cancellable.get()))
        return;
    request->notifier->server_present_ = false;
    request->notifier->server_name_.clear();
}

void DbusNotifier::on_capabilities(GObject* source, GAsyncResult* result,
                                   gpointer request_data) noexcept {
    const std::unique_ptr<BusRequest> request(static_cast<BusRequest*>(request_data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    g_clear_error(&error);  // no server yet: bodies go as plain text
    bool markup = false;
    if (reply != nullptr) {
        GVariantIter* names = nullptr;
        const gchar* name = nullptr;
        g_variant_get(reply, "(as)", &names);
        while (g_variant_iter_next(names, "&s", &name))
            markup = markup || g_strcmp0(name, "body-markup") == 0;
        g_variant_iter_free(names);
        g_variant_unref(reply);
    }
    if (g_cancellable_is_cancelled(request->cancellable.get()))
        return;  // the notifier is gone
    fence_exceptions("sending queued notifications", [&] { request->notifier->settle(markup); });
}

void DbusNotifier::settle(bool markup) {
    asking_ = false;
    body_markup_ = markup;
    bus_settled_ = true;
    if (connection_) {
        for (const Notification& notification : queue_)
            send(notification);
    }
    queue_.clear();
}

void DbusNotifier::notify(const Notification& notification) {
    if (bus_settled_ && !connection_)
        return;  // there is no session bus to send to
    if (bus_settled_ && !asking_) {
        send(notification);
        return;
    }
    // Still reaching the bus, or a new server is being asked how it reads
    // bodies: the answer sends what waits here.
    if (queue_.size() == kMaxQueued)
        queue_.pop_front();
    queue_.push_back(notification);
}

void DbusNotifier::send(const Notification& notification) {
    // Without a callback the call goes out flagged as expecting no reply: the
    // server's answer (or the bus's error when no server runs) is never waited
    // for and never delivered.
    g_dbus_connection_call(connection_.get(), "org.freedesktop.Notifications",
                           "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                           "Notify", notify_arguments(notification, body_markup_), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace kp
