#pragma once
// The window and its web view: serves the embedded page from the app's own
// scheme, carries page commands to the backend and bridge events back.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/gobject_ptr.h"
#include "core/result.h"
#include "notify/dbus_notifier.h"

namespace kp {

class Shell final : public AppHandle {
  public:
    explicit Shell(std::shared_ptr<AppState> state);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Creates the window and starts loading the page.
    Status open_window();

    bool emit(std::string_view name, const nlohmann::json& payload) override;
    void notify(const std::string& summary, const std::string& body) override;

    // Runs one page call; public for the C callback that receives it.
    void handle_page_call(JSCValue* message, WebKitScriptMessageReply* reply);

  private:
    std::shared_ptr<AppState> state_;
    DbusNotifier notifier_;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitUserContentManager> content_;
    GtkWidget* window_ = nullptr;    // owned by GTK's toplevel list
    WebKitWebView* view_ = nullptr;  // owned by the window
};

}  // namespace kp
