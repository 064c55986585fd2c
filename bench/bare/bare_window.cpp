// The reference for the panel's cost: the smallest GTK + WebKitGTK window that
// does what the panel must do before its first server request. It serves a
// small page from its own scheme under a content policy (script hash, style
// nonce), draws without GPU compositing, and the page's first script asks
// native code, through a script message handler, to send one GET to the given
// URL. bench/rest.py runs it beside the panel.
//
//     bare_window URL
//     bare_window --page URL
//
// With --page it shows the page at URL instead: bench/event_to_pixels.py
// serves one that opens an event stream and adds a div per event.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <iostream>
#include <string>

#include "core/owned.h"

namespace {

using kp::GBytesPtr;
using kp::GObjectPtr;
using kp::GText;

constexpr const char* kScheme = "bare";
constexpr const char* kStartUri = "bare://localhost/index.html";
constexpr const char* kStyleNonce = "4711";

constexpr const char* kScript =
    "window.webkit.messageHandlers.bare.postMessage('ping').then(function (text) {"
    " document.getElementById('answer').textContent = text; });";

struct Bare {
    std::string url;
    GObjectPtr<SoupSession> session;
};

std::string script_hash() {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(kScript), -1);
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    const GText encoded(g_base64_encode(digest, length));
    return std::string("'sha256-") + encoded.get() + "'";
}

std::string page() {
    return std::string(
               "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\">"
               "<title>Bare</title><style nonce=\"") +
           kStyleNonce +
           "\">html,body{margin:0;height:100%;background:#050814;color:#e6eef6;"
           "font-family:sans-serif}</style></head><body><p>Bare window</p>"
           "<p id=\"answer\"></p><script>" +
           kScript + "</script></body></html>";
}

void serve(WebKitURISchemeRequest* request, gpointer /*user_data*/) {
    const std::string html = page();
    const std::string policy = "default-src 'self'; script-src 'self' " + script_hash() +
                               "; style-src 'self' 'nonce-" + kStyleNonce + "'";
    const GBytesPtr bytes(g_bytes_new(html.data(), html.size()));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(html.size())));
    webkit_uri_scheme_response_set_content_type(response.get(), "text/html; charset=utf-8");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

struct Call {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    GError* error = nullptr;
    GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
    const std::string text = body != nullptr ? "answered" : error->message;
    if (body != nullptr)
        g_bytes_unref(body);
    g_clear_error(&error);
    GObjectPtr<JSCValue> value(jsc_value_new_string(call->context, text.c_str()));
    webkit_script_message_reply_return_value(call->reply, value.get());
    webkit_script_message_reply_unref(call->reply);
    g_object_unref(call->context);
    delete call;  // NOLINT(cppcoreguidelines-owning-memory): handed through a C callback
}

gboolean on_message(WebKitUserContentManager* /*manager*/, JSCValue* message,
                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    GObjectPtr<SoupMessage> request(soup_message_new("GET", bare->url.c_str()));
    auto* call = new Call{webkit_script_message_reply_ref(reply),  // NOLINT: see on_answer
                          JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    soup_session_send_and_read_async(bare->session.get(), request.get(), G_PRIORITY_DEFAULT,
                                     nullptr, on_answer, call);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const bool own_page = argc == 3 && std::string(argv[1]) == "--page";
    if (argc != 2 && !own_page) {
        std::cerr << "usage: bare_window URL | bare_window --page URL\n";
        return 2;
    }
    Bare bare{argv[argc - 1], GObjectPtr<SoupSession>(soup_session_new())};

    GObjectPtr<WebKitWebContext> context(webkit_web_context_new());
    webkit_web_context_register_uri_scheme(context.get(), kScheme, serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context.get()), kScheme);

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "bare",
                                                                           nullptr);
    g_signal_connect(content.get(), "script-message-with-reply-received::bare",
                     G_CALLBACK(on_message), &bare);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                              "user-content-manager", content.get(), nullptr));
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare window");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, own_page ? bare.url.c_str() : kStartUri);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
