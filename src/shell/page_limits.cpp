#include "shell/page_limits.h"

#include <string_view>

namespace kp {

namespace {

// The paths WebKit itself starts these programs from.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

gboolean on_permission_request(WebKitWebView* /*view*/, WebKitPermissionRequest* request,
                               gpointer /*user_data*/) noexcept {
    webkit_permission_request_deny(request);
    return TRUE;
}

std::string first_line(const char* text) {
    std::string_view all = text != nullptr ? text : "";
    std::string_view line = all.substr(0, all.find('\n'));
    return line.empty() ? std::string("it exited with a failure") : std::string(line);
}

const char* bubblewrap_path() {
#ifdef KP_WEBDRIVER
    // Test builds only: the tests put a bubblewrap that cannot start in its place.
    if (const char* replaced = g_getenv("KP_TEST_BWRAP"))
        return replaced;
#endif
    return kBubblewrap;
}

}  // namespace

void restrict_page_features(WebKitSettings* settings) {
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_capabilities(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_enable_fullscreen(settings, FALSE);
}

SignalConnection deny_permission_requests(WebKitWebView* view) {
    return {view, "permission-request", G_CALLBACK(on_permission_request), nullptr};
}

// The script engine's quick collections leave alone what survived an earlier
// one, and it runs a full collection only once its own heap has grown a lot.
// Every card on screen survives them, so each card the feed drops stays, with
// its element tree, until a full collection: over a day, hundreds of megabytes
// that the engine, weighing only its small script objects, never collects.
// The page's heap is a few megabytes, so a full collection takes a few
// milliseconds. A value the user set is left alone.
void collect_page_garbage_in_full() {
    g_setenv("JSC_useGenerationalGC", "false", FALSE);
}

SandboxProbe start_sandbox_probe() {
    const char* bubblewrap = bubblewrap_path();
    if (!g_file_test(bubblewrap, G_FILE_TEST_IS_EXECUTABLE))
        return {{}, {false, std::string(bubblewrap) + " is missing (package bubblewrap)"}};
    if (!g_file_test(kDbusProxy, G_FILE_TEST_IS_EXECUTABLE))
        return {{}, {false, std::string(kDbusProxy) + " is missing (package xdg-dbus-proxy)"}};
    // The namespaces WebKit asks for; it adds a user namespace when it may.
    const char* argv[] = {bubblewrap,
                          "--unshare-user-try",
                          "--unshare-pid",
                          "--unshare-ipc",
                          "--unshare-uts",
                          "--unshare-net",
                          "--ro-bind",
                          "/",
                          "/",
                          "--",
                          "true",
                          nullptr};
    GError* error = nullptr;
    GObjectPtr<GSubprocess> started(
        g_subprocess_newv(argv,
                          static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                        G_SUBPROCESS_FLAGS_STDERR_PIPE),
                          &error));
    const GErrorPtr spawn_error(error);
    if (!started)
        return {{}, {false, std::string("bubblewrap cannot be run: ") + spawn_error->message}};
    return {std::move(started), {}};
}

SandboxChoice finish_sandbox_probe(SandboxProbe& probe) {
    if (!probe.bubblewrap)
        return probe.early;
    gchar* err_text = nullptr;
    GError* error = nullptr;
    const gboolean ended = g_subprocess_communicate_utf8(probe.bubblewrap.get(), nullptr, nullptr,
                                                         nullptr, &err_text, &error);
    const GText err(err_text);
    const GErrorPtr wait_error(error);
    if (!ended)
        return {false, std::string("bubblewrap cannot be run: ") + wait_error->message};
    if (!g_subprocess_get_successful(probe.bubblewrap.get()))
        return {false, "bubblewrap cannot start here: " + first_line(err.get())};
    return {true, {}};
}

}  // namespace kp
