#include "shell/app.h"

#include <cstdlib>
#include <iostream>

#include <gtk/gtk.h>

#include "config/config.h"
#include "core/app_state.h"
#include "http/http_client.h"
#include "shell/icon.h"
#include "shell/shell.h"

namespace kp {

namespace {

constexpr int kFatalStatus = 101;

[[noreturn]] void fail(const std::string& text) {
    std::cerr << "kolvane-panel: " << text << '\n';
    std::exit(kFatalStatus);
}

}  // namespace

void run() {
    // The window class, and so the desktop entry match, must not depend on the
    // name the program was started under.
    g_set_prgname("kolvane-panel");
    int argc = 0;
    char** argv = nullptr;
    if (!gtk_init_check(&argc, &argv)) {
        fail(
            "cannot open the display; start it inside a desktop session (is DISPLAY or "
            "WAYLAND_DISPLAY set?)");
    }
    set_default_window_icon();

    // The state exists before the loop dispatches anything, so the page's first
    // command always finds it; nothing here touches the network.
    auto client = make_http_client();
    if (!client) fail("cannot start the HTTP client: " + client.error());
    auto state = std::make_shared<AppState>(std::move(client).value(), load_config());
    Shell shell(state);
    if (Status opened = shell.open_window(); !opened)
        fail(opened.error());

    gtk_main();
    // Nothing is owed to anyone at exit: skip tearing down the web view and
    // any open stream so that closing the window ends the process at once.
    std::_Exit(0);
}

}  // namespace kp
