#include "shell/shell.h"

#include <iostream>
#include <memory>

#include <libsoup/soup.h>

#include "bridge/bridge.h"
#include "page/page.h"
#include "page/page_asset.h"

namespace kp {

namespace {

using nlohmann::json;

constexpr const char* kScheme = "kolvane";
constexpr const char* kStartUri = "kolvane://localhost/index.html";
constexpr const char* kHandlerName = "kolvane";
constexpr const char* kAppId = "com.kolvane.panel";

std::string dump(const json& value) {
    // Invalid UTF-8 must not throw inside a GLib callback; the page gets U+FFFD.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Holds what is needed to answer one page call later, and makes sure the page
// gets exactly one answer even if a command forgot to reply.
class PendingReply {
  public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(GObjectPtr<JSCContext>::share(context)) {}
    ~PendingReply() {
        if (reply_ != nullptr)
            answer(Error{"the command ended without an answer"});
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(const Result<json>& result) {
        if (reply_ == nullptr)
            return;
        json envelope = result ? json{{"ok", true}, {"value", result.value()}}
                               : json{{"ok", false}, {"error", result.error()}};
        GObjectPtr<JSCValue> text(jsc_value_new_string(context_.get(), dump(envelope).c_str()));
        webkit_script_message_reply_return_value(reply_, text.get());
        webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    }

  private:
    WebKitScriptMessageReply* reply_;
    GObjectPtr<JSCContext> context_;
};

void serve_request(WebKitURISchemeRequest* request, gpointer /*user_data*/) {
    // Every path yields the page: it is the only asset.
    auto page = serve_page();
    if (!page) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, page.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto length = static_cast<gint64>(page.value().html.size());
    GBytes* bytes = g_bytes_new(page.value().html.data(), page.value().html.size());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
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

bool is_own_origin(const char* uri) {
    return uri != nullptr && g_str_has_prefix(uri, "kolvane://localhost/");
}

// WebKit does not say which frame sent a bridge message, so no foreign page may
// ever be loaded into the view: every navigation away from our origin and
// every new window is refused.
gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer /*user_data*/) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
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
                      WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<Shell*>(self)->handle_page_call(message, reply);
    return TRUE;
}

// A crashed web process leaves a blank window on a wall screen; bring the page back.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer /*user_data*/) {
    std::cerr << "kolvane-panel: the page's process ended (reason " << static_cast<int>(reason)
              << "); reloading\n";
    webkit_web_view_load_uri(view, kStartUri);
}

#ifdef KP_WEBDRIVER
// Test builds only: WebDriver drives the one existing view. A shipped program
// that anyone could automate would hand over the token.
namespace automation {

WebKitWebView* on_create_web_view(WebKitAutomationSession* /*session*/, gpointer view) {
    return WEBKIT_WEB_VIEW(view);
}

void on_started(WebKitWebContext* /*context*/, WebKitAutomationSession* session, gpointer view) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "kolvane-panel");
    webkit_application_info_set_version(info, 1, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

void allow(WebKitWebContext* context, WebKitWebView* view) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_started), view);
}

}  // namespace automation
#endif

std::string app_dir(const char* base) {
    return std::string(base) + "/" + kAppId;
}

GObjectPtr<WebKitWebContext> make_context() {
    std::string data_dir = app_dir(g_get_user_data_dir());
    std::string cache_dir = app_dir(g_get_user_cache_dir());
    // Persistent storage keeps the page's cache, read marks and font scale across restarts.
    GObjectPtr<WebKitWebsiteDataManager> data(
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr));
    GObjectPtr<WebKitWebContext> context(
        webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_register_uri_scheme(context.get(), kScheme, serve_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    return context;
}

}  // namespace

Shell::Shell(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

Shell::~Shell() = default;

Status Shell::open_window() {
    context_ = make_context();
    content_ = GObjectPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content_.get(), kHandlerName, nullptr)) {
        return Error{"the web view refused the page bridge"};
    }
    g_signal_connect(content_.get(), "script-message-with-reply-received::kolvane",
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
    automation::allow(context_.get(), view_);
#endif
    // The page is text and a few cards. Composited drawing goes through GL, and
    // where there is no GPU driver (virtual machines, thin clients, remote
    // screens) that is a software renderer redrawing the whole window for every
    // frame of the status dot's pulse: one and a half cores busy at rest, where
    // plain drawing takes a few percent.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Kolvane Panel");
    gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 800);
    GdkGeometry limits{};
    limits.min_width = 600;
    limits.min_height = 400;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    webkit_web_view_load_uri(view_, kStartUri);
    gtk_widget_show_all(window_);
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
    dispatch_command(state_, *this, call["cmd"].get<std::string>(), args,
                     [pending](const Result<json>& result) { pending->answer(result); });
}

bool Shell::emit(std::string_view name, const json& payload) {
    if (view_ == nullptr || !is_valid_event_name(name))
        return false;
    // The script text never changes; name and payload travel as arguments. The
    // engine compiles it once instead of once per event, and no event data is
    // ever turned into code.
    static constexpr std::string_view kDispatch =
        "window.__SHELL_DISPATCH__(name, JSON.parse(payload));";
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "name", "s", std::string(name).c_str());
    g_variant_dict_insert(&dict, "payload", "s", dump(payload).c_str());
    // Sunk here so the reference is ours to drop whether or not WebKit sinks it.
    std::unique_ptr<GVariant, decltype(&g_variant_unref)> arguments(
        g_variant_ref_sink(g_variant_dict_end(&dict)), &g_variant_unref);
    webkit_web_view_call_async_javascript_function(
        view_, kDispatch.data(), static_cast<gssize>(kDispatch.size()), arguments.get(), nullptr,
        nullptr, nullptr, nullptr, nullptr);
    return true;
}

void Shell::notify(const std::string& summary, const std::string& body) {
    notifier_.notify(summary, body);
}

}  // namespace kp
