#include "shell/shell.h"

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <utility>

#include <glib-unix.h>
#include <libsoup/soup.h>

#include "core/app_info.h"
#include "page/page.h"
#include "page/page_asset.h"
#include "shell/page_limits.h"
#include "shell/stall_probe.h"
#include "shell/view_accessible.h"

namespace kp {

namespace {

using nlohmann::json;

constexpr const char* kScheme = "kolvane";
constexpr const char* kStartUri = "kolvane://localhost/index.html";
constexpr const char* kHandlerName = "kolvane";
constexpr guint kWebMemoryLimitMb = 300;
constexpr guint kStorageLogCheckSeconds = 10;
using ReplyPtr = Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UserScriptPtr = Owned<WebKitUserScript, webkit_user_script_unref>;
using AppInfoPtr = Owned<WebKitApplicationInfo, webkit_application_info_unref>;

template <typename Json>
std::string dump(const Json& value) {
    // Invalid UTF-8 must not throw inside a GLib callback; the page gets U+FFFD.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Holds what is needed to answer one page call later, and makes sure the page
// gets exactly one answer even if a command forgot to reply.
class PendingReply {
  public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(share_object(context)) {}
    ~PendingReply() {
        if (reply_)
            answer(Error{"the command ended without an answer"});
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(const Result<Answer>& result) {
        if (!reply_)
            return;
        Answer envelope = result ? Answer{{"ok", true}, {"value", result.value()}}
                                 : Answer{{"ok", false}, {"error", result.error()}};
        GObjectPtr<JSCValue> text(jsc_value_new_string(context_.get(), dump(envelope).c_str()));
        const ReplyPtr reply = std::move(reply_);
        webkit_script_message_reply_return_value(reply.get(), text.get());
    }

  private:
    ReplyPtr reply_;
    GObjectPtr<JSCContext> context_;
};

void serve(WebKitURISchemeRequest* request) {
    // Every path yields the page: it is the only asset.
    auto page = serve_page();
    if (!page) {
        g_printerr("Kolvane Panel cannot show its page: %s\n", page.error().c_str());
        const GErrorPtr error(
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, page.error().c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    auto length = static_cast<gint64>(page.value().html.size());
    const GBytesPtr bytes(g_bytes_new(page.value().html.data(), page.value().html.size()));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_content_type(response.get(), "text/html; charset=utf-8");
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                page.value().content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_request(WebKitURISchemeRequest* request, gpointer /*user_data*/) noexcept {
    fence_exceptions("serving the page", [&] { serve(request); });
}

bool is_own_origin(const char* uri) {
    return uri != nullptr && g_str_has_prefix(uri, "kolvane://localhost/");
}

// WebKit does not say which frame sent a bridge message, so no foreign page may
// ever be loaded into the view: every navigation away from our origin and
// every new window is refused.
gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer /*user_data*/) noexcept {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    // Nothing here throws: WebKit's getters and two comparisons.
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_origin(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

gboolean on_page_call(WebKitUserContentManager* /*manager*/, JSCValue* message,
                      WebKitScriptMessageReply* reply, gpointer self) noexcept {
    fence_exceptions("a page call",
                     [&] { static_cast<Shell*>(self)->handle_page_call(message, reply); });
    return TRUE;
}

void on_window_destroyed(GtkWidget* /*window*/, gpointer self) noexcept {
    static_cast<Shell*>(self)->window_destroyed();
}

// A crashed web process leaves a blank window on a wall screen; bring the page back.
void on_web_process_terminated(WebKitWebView* /*view*/, WebKitWebProcessTerminationReason reason,
                               gpointer self) noexcept {
    fence_exceptions("reloading the page", [&] {
        static_cast<Shell*>(self)->page_process_ended(static_cast<int>(reason));
    });
}

// A session that ends sends SIGTERM: the window closes as by its close
// button, and the program ends the way it always does.
gboolean on_terminate(gpointer self) noexcept {
    fence_exceptions("closing the window", [&] { static_cast<Shell*>(self)->close_window(); });
    return G_SOURCE_CONTINUE;
}

void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer self) noexcept {
    if (event == WEBKIT_LOAD_STARTED)
        static_cast<Shell*>(self)->page_load_started();
}

gboolean on_storage_log_due(gpointer self) noexcept {
    fence_exceptions("measuring the storage log",
                     [&] { static_cast<Shell*>(self)->check_storage_log(); });
    return G_SOURCE_CONTINUE;
}

gboolean on_reload_due(gpointer self) noexcept {
    fence_exceptions("reloading the page", [&] { static_cast<Shell*>(self)->reload_page(); });
    return G_SOURCE_REMOVE;
}

#ifdef KP_WEBDRIVER
// Test builds only: WebDriver drives the one existing view. A shipped program
// that anyone could automate would hand over the token.
namespace automation {

WebKitWebView* on_create_web_view(WebKitAutomationSession* /*session*/, gpointer view) noexcept {
    return WEBKIT_WEB_VIEW(view);
}

void on_started(WebKitWebContext* /*context*/, WebKitAutomationSession* session,
                gpointer view) noexcept {
    const AppInfoPtr info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), std::string(kProgramName).c_str());
    webkit_application_info_set_version(info.get(), kVersionMajor, kVersionMinor, kVersionPatch);
    webkit_automation_session_set_application_info(session, info.get());
    // The session goes before the view, taking this handler with it.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

SignalConnection allow(WebKitWebContext* context, WebKitWebView* view) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    return {context, "automation-started", G_CALLBACK(on_started), view};
}

}  // namespace automation
#endif

std::string app_dir(const char* base) {
    return std::string(base) + "/" + std::string(kAppId);
}

using MemoryPressurePtr = Owned<WebKitMemoryPressureSettings, webkit_memory_pressure_settings_free>;

// One small page that stays open for weeks: no page cache or resource cache
// worth keeping, and the web process is asked to give memory back well before
// a burst of messages can make it large.
MemoryPressurePtr page_memory_pressure() {
    MemoryPressurePtr settings(webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(settings.get(), kWebMemoryLimitMb);
    webkit_memory_pressure_settings_set_conservative_threshold(settings.get(), 0.33);
    webkit_memory_pressure_settings_set_strict_threshold(settings.get(), 0.5);
    webkit_memory_pressure_settings_set_poll_interval(settings.get(), 5.0);
    return settings;
}

void tune_for_one_page(WebKitWebContext* context) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

GObjectPtr<WebKitWebContext> make_context(const SandboxChoice& sandbox) {
    std::string data_dir = app_dir(g_get_user_data_dir());
    std::string cache_dir = app_dir(g_get_user_cache_dir());
    // Persistent storage keeps the page's cache, read marks and font scale across restarts.
    GObjectPtr<WebKitWebsiteDataManager> data(
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr));
    const MemoryPressurePtr pressure = page_memory_pressure();
    GObjectPtr<WebKitWebContext> context(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                        "memory-pressure-settings", pressure.get(), nullptr)));
    tune_for_one_page(context.get());
    // Must be settled before the context starts its first web process.
    webkit_web_context_set_sandbox_enabled(context.get(), sandbox.enabled ? TRUE : FALSE);
    if (!sandbox.enabled)
        std::cerr << kProgramName << ": the page runs unsandboxed: " << sandbox.reason << '\n';
    webkit_web_context_register_uri_scheme(context.get(), kScheme, serve_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    return context;
}

}  // namespace

Shell::Shell(Backend& backend) : backend_(backend) {}

Shell::~Shell() {
    if (reload_source_ != 0)
        g_source_remove(std::exchange(reload_source_, 0));
    if (storage_log_source_ != 0)
        g_source_remove(std::exchange(storage_log_source_, 0));
    g_cancellable_cancel(delivery_cancel_.get());
    terminate_source_.reset();
    // Handlers that reach this shell go first, so destroying the window
    // calls none of them (its "destroy" would otherwise quit a finished loop).
    signals_.clear();
    announcer_.reset();
    window_.reset();
    view_ = nullptr;
}

Status Shell::open_window(const SandboxChoice& sandbox) {
    context_ = make_context(sandbox);
    content_ = GObjectPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
    const UserScriptPtr script(
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content_.get(), script.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content_.get(), kHandlerName, nullptr)) {
        return Error{"the web view refused the page bridge"};
    }
    signals_.emplace_back(content_.get(), "script-message-with-reply-received::kolvane",
                          G_CALLBACK(on_page_call), this);

#ifdef KP_WEBDRIVER
    constexpr gboolean kAutomated = TRUE;
#else
    constexpr gboolean kAutomated = FALSE;
#endif
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                         "user-content-manager", content_.get(),
                                         "is-controlled-by-automation", kAutomated, nullptr));
#ifdef KP_WEBDRIVER
    signals_.push_back(automation::allow(context_.get(), view_));
    if (g_getenv("KP_STALL_PROBE") != nullptr)
        stall_probe_ = std::make_unique<StallProbe>();
#endif
    // The page is text and a few cards. Composited drawing goes through GL, and
    // where there is no GPU driver (virtual machines, thin clients, remote
    // screens) that is a software renderer redrawing the whole window for every
    // frame of the status dot's pulse: one and a half cores busy at rest, where
    // plain drawing takes a few percent.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    restrict_page_features(webkit_web_view_get_settings(view_));
    signals_.push_back(deny_permission_requests(view_));
    signals_.emplace_back(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    signals_.emplace_back(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                          this);
    signals_.emplace_back(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    storage_log_source_ = g_timeout_add_seconds(kStorageLogCheckSeconds, &on_storage_log_due, this);

    // Toplevels belong to GTK; the extra reference makes the window ours to destroy.
    window_ = WindowPtr(GTK_WIDGET(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL))));
    GtkWindow* window = GTK_WINDOW(window_.get());
    gtk_window_set_title(window, "Kolvane Panel");
    // The page is always dark: the title bar and the engine's popups (a
    // select's list) follow it instead of the desktop's light default.
    g_object_set(gtk_widget_get_settings(window_.get()), "gtk-application-prefer-dark-theme", TRUE,
                 nullptr);
    gtk_window_set_default_size(window, 1280, 800);
    // The smallest size is the page's, not the window's: window hints count
    // drawn title bars and shadows, so where the window draws its own (Wayland)
    // they would leave the page smaller than this.
    gtk_widget_set_size_request(GTK_WIDGET(view_), 600, 400);
    // The page's words for the screen reader are said by labels over the view.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    announcer_ = std::make_unique<Announcer>(GTK_OVERLAY(overlay));
    gtk_container_add(GTK_CONTAINER(window), overlay);
    describe_view_accessible(GTK_WIDGET(view_), "Kolvane Panel");
    signals_.emplace_back(window, "destroy", G_CALLBACK(on_window_destroyed), this);
    terminate_source_.reset(g_unix_signal_source_new(SIGTERM));
    g_source_set_callback(terminate_source_.get(), &on_terminate, this, nullptr);
    g_source_attach(terminate_source_.get(), nullptr);

    webkit_web_view_load_uri(view_, kStartUri);
    gtk_widget_show_all(window_.get());
    return success();
}

void Shell::handle_page_call(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    json call = json::value_t::discarded;
    if (jsc_value_is_string(message)) {
        const GText text(jsc_value_to_string(message));
        call = json::parse(text.get(), nullptr, false);
    }
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        pending->answer(Error{"malformed bridge message"});
        return;
    }
    json args = call.value("args", json::object());
    // The page subscribes to the stream's events before it starts the stream.
    if (call["cmd"] == "start_sse")
        page_listens();
    dispatch_command(backend_, *this, call["cmd"].get<std::string>(), args,
                     [pending](const Result<Answer>& result) { pending->answer(result); });
}

void Shell::page_process_ended(int reason) {
    page_outbox_.page_gone();
    if (reload_source_ != 0)
        return;  // a reload is already on its way
    const std::chrono::seconds wait = reload_backoff_.ended(ReloadBackoff::Clock::now());
    std::cerr << kProgramName << ": the page's process ended (reason " << reason
              << "); reloading in " << wait.count() << " s\n";
    reload_source_ = g_timeout_add(static_cast<guint>(wait.count() * 1000), &on_reload_due, this);
}

void Shell::page_load_started() {
    page_outbox_.page_gone();
}

void Shell::page_listens() {
    page_outbox_.page_listening();
    if (const std::size_t dropped = page_outbox_.take_dropped(); dropped > 0) {
        std::cerr << kProgramName << ": " << dropped
                  << " messages that came while the page was away were too many to keep\n";
    }
    deliver_events();
}

// The page's process holds the engine's storage area open; ending it lets the
// engine fold its log back in. The page reloads as after any end of its process.
void Shell::check_storage_log() {
    if (view_ == nullptr)
        return;
    const std::uint64_t bytes = storage_log_bytes(app_dir(g_get_user_data_dir()) + "/localstorage");
    if (!storage_log_cap_.should_restart(bytes))
        return;
    std::cerr << kProgramName << ": the web engine's storage log has grown to " << (bytes >> 20)
              << " MiB; restarting the page so that the engine folds it back\n";
    webkit_web_view_terminate_web_process(view_);
}

void Shell::reload_page() {
    reload_source_ = 0;
    if (view_ == nullptr)
        return;
    reload_backoff_.reloaded(ReloadBackoff::Clock::now());
    webkit_web_view_load_uri(view_, kStartUri);
}

void Shell::close_window() {
    if (view_ != nullptr)
        gtk_window_close(GTK_WINDOW(window_.get()));
}

void Shell::window_destroyed() {
    view_ = nullptr;
    announcer_.reset();
    gtk_main_quit();
}

bool Shell::emit(std::string_view name, const json& payload) {
    if (view_ == nullptr || !is_valid_event_name(name))
        return false;
    page_outbox_.push(name, payload);
    deliver_events();
    return true;
}

// One call to the page at a time, carrying every event that waited for it.
// WebKit writes to the page's process on this thread and waits while that
// process is busy, so a server that floods events would otherwise freeze the
// window; this way the page lags behind the stream and catches up.
void Shell::deliver_events() {
    if (view_ == nullptr)
        return;
    const std::optional<std::string> batch = page_outbox_.take_batch();
    if (!batch)
        return;
    // The script text never changes; the events travel as one JSON argument.
    // The engine compiles it once, and no event data is ever turned into code.
    static constexpr std::string_view kDispatch =
        "for (const [name, payload] of JSON.parse(batch))"
        " window.__SHELL_DISPATCH__(name, payload);";
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "batch", "s", batch->c_str());
    // Sunk here so the reference is ours to drop whether or not WebKit sinks it.
    const GVariantPtr arguments(g_variant_ref_sink(g_variant_dict_end(&dict)));
    webkit_web_view_call_async_javascript_function(
        view_, kDispatch.data(), static_cast<gssize>(kDispatch.size()), arguments.get(), nullptr,
        nullptr, delivery_cancel_.get(), &Shell::on_events_delivered, this);
}

void Shell::on_events_delivered(GObject* view, GAsyncResult* result, gpointer self) noexcept {
    GError* error = nullptr;
    GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(view), result, &error));
    const GErrorPtr failure(error);
    // Cancelled: the shell is going and `self` with it.
    if (failure && g_error_matches(failure.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    fence_exceptions("delivering events", [&] {
        auto* shell = static_cast<Shell*>(self);
        // A call that failed did not run to its end: the page's process went.
        if (failure)
            shell->page_outbox_.failed();
        else
            shell->page_outbox_.delivered();
        shell->deliver_events();
    });
}

void Shell::notify(const Notification& notification) {
    notifier_.notify(notification);
}

// A desktop notification is read by the screen reader where a notification
// server shows it; the page's words for the same messages would be heard twice.
void Shell::announce(const std::string& text, bool notified) {
    if (announcer_ == nullptr || (notified && notifier_.server_present()))
        return;
    announcer_->say(text);
}

NotificationServer Shell::notification_server() const {
    return {notifier_.server_present(), notifier_.server_name(),
            DbusNotifier::notifications_kept(notifier_.server_name())};
}

}  // namespace kp
