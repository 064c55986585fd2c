#pragma once
// Sends desktop notifications to the notification server of the session bus.
// Everything is asynchronous: nothing here ever waits for the bus or the server.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "core/event_sink.h"
#include "core/owned.h"

namespace kp {

class DbusNotifier {
  public:
    // Notifications asked for while the bus is still being reached, or while a
    // server is being asked how it reads bodies, wait here; past this many the
    // oldest are dropped, so a bus that never answers cannot make the queue
    // grow without end.
    static constexpr std::size_t kMaxQueued = 100;

    // Starts reaching the session bus on the thread-default main context.
    DbusNotifier();
    ~DbusNotifier();
    DbusNotifier(const DbusNotifier&) = delete;
    DbusNotifier& operator=(const DbusNotifier&) = delete;

    // Hands one notification to the server without waiting for its answer. A
    // missing bus or server is ignored: the notification is then lost. A server
    // that takes the name later, or replaces the one there, is asked again how
    // it reads bodies.
    void notify(const Notification& notification);

    // Whether a notification server holds its name on the bus now: the desktop
    // then shows the notifications, and a screen reader reads them.
    bool server_present() const { return server_present_; }

    // The running server's name from GetServerInformation ("gnome-shell"),
    // empty until it has answered or when none runs.
    const std::string& server_name() const { return server_name_; }

    // How many of one program's notifications the server `name` keeps and
    // shows in turn; 0 for all. GNOME Shell keeps three: a fourth drops the
    // oldest, banner and all, so its screen reader never reads that one.
    static int notifications_kept(std::string_view name);

    // For tests: whether reaching the bus (and asking the server what it
    // supports) has finished, and how it ended.
    bool bus_settled() const { return bus_settled_; }
    bool body_markup() const { return body_markup_; }
    bool has_bus() const { return connection_ != nullptr; }
    std::size_t queued() const { return queue_.size(); }

  private:
    // What a bus callback needs to reach this notifier, or to see it is gone.
    struct BusRequest;
    static void free_request(gpointer request) noexcept;
    static void on_bus_ready(GObject* source, GAsyncResult* result, gpointer request) noexcept;
    static void on_capabilities(GObject* source, GAsyncResult* result, gpointer request) noexcept;
    static void on_server_information(GObject* source, GAsyncResult* result,
                                      gpointer request) noexcept;
    static void on_server_appeared(GDBusConnection* connection, const gchar* name,
                                   const gchar* owner, gpointer request) noexcept;
    static void on_server_vanished(GDBusConnection* connection, const gchar* name,
                                   gpointer request) noexcept;
    void take_bus(GObjectPtr<GDBusConnection> connection);
    void ask_capabilities();
    void settle(bool markup);
    void send(const Notification& notification);

    // Cancelled on destruction; the pending bus request keeps its own reference
    // and checks it, so a late answer never reaches a destroyed notifier.
    GObjectPtr<GCancellable> cancellable_;
    GObjectPtr<GDBusConnection> connection_;
    std::deque<Notification> queue_;
    guint server_watch_ = 0;
    bool asking_ = false;
    bool server_present_ = false;
    std::string server_name_;
    bool bus_settled_ = false;
    bool body_markup_ = false;
};

}  // namespace kp
