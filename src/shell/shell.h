#pragma once
// The window and its web view: serves the embedded page from the app's own
// scheme, carries page commands to the backend and bridge events back. As the
// program's event sink it also hands notifications to the desktop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "core/event_sink.h"
#include "core/owned.h"
#include "core/page_outbox.h"
#include "core/reload_backoff.h"
#include "core/result.h"
#include "core/storage_log.h"
#include "notify/dbus_notifier.h"
#include "shell/announcer.h"
#include "shell/page_limits.h"

namespace kp {

class StallProbe;

inline void destroy_window(GtkWidget* window) {
    gtk_widget_destroy(window);
    g_object_unref(window);
}
// A toplevel we hold a reference to; destroying it takes its children along.
using WindowPtr = Owned<GtkWidget, destroy_window>;

class Shell final : public EventSink {
  public:
    // `backend` must outlive the shell.
    explicit Shell(Backend& backend);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Creates the window and starts loading the page. Closing the window
    // quits the GTK main loop.
    Status open_window(const SandboxChoice& sandbox);

    bool emit(std::string_view name, const nlohmann::json& payload) override;
    void notify(const Notification& notification) override;
    void announce(const std::string& text, bool notified) override;
    NotificationServer notification_server() const override;

    // Public for the C callbacks that receive them.
    void handle_page_call(JSCValue* message, WebKitScriptMessageReply* reply);
    // Closes the window as its close button does; the program then ends.
    void close_window();
    void window_destroyed();
    void page_process_ended(int reason);
    void page_load_started();
    void reload_page();
    void check_storage_log();

  private:
    void page_listens();
    void deliver_events();
    static void on_events_delivered(GObject* view, GAsyncResult* result, gpointer self) noexcept;

    Backend& backend_;
    DbusNotifier notifier_;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitUserContentManager> content_;
    WindowPtr window_;
    WebKitWebView* view_ = nullptr;         // owned by the window; cleared when it goes
    std::unique_ptr<Announcer> announcer_;  // its labels are the window's; goes with it
    ReloadBackoff reload_backoff_{ReloadBackoff::Clock::now()};
    guint reload_source_ = 0;
    SourcePtr terminate_source_;               // SIGTERM closes the window
    std::unique_ptr<StallProbe> stall_probe_;  // test builds, on request only
    // Events waiting for the page to finish the previous delivery, or for a
    // page to listen at all.
    PageOutbox page_outbox_;
    StorageLogCap storage_log_cap_;
    guint storage_log_source_ = 0;
    GObjectPtr<GCancellable> delivery_cancel_{g_cancellable_new()};
    // Declared last so they are disconnected before anything above goes.
    std::vector<SignalConnection> signals_;
};

}  // namespace kp
