#include "app/app.h"

#include <malloc.h>

#include <iostream>
#include <string>

#include <gtk/gtk.h>

#include "app/app_state.h"
#include "config/config.h"
#include "core/app_info.h"
#include "http/http_client.h"
#include "shell/icon.h"
#include "shell/page_limits.h"

namespace kp {

namespace {

constexpr int kFatalStatus = 101;

int fail(const std::string& text) {
    std::cerr << kProgramName << ": " << text << '\n';
    return kFatalStatus;
}

// The file stays as it is: the user may want to mend it, or what was in it.
void report_unreadable(const ConfigProblem& problem) {
    std::cerr << kProgramName << ": cannot read the saved settings in " << problem.path << ": "
              << problem.reason << "; the setup screen starts from the defaults, and saving there "
              << "keeps the old file as " << problem.kept_as << '\n';
}

// glibc raises its mmap threshold to the largest block freed, so after one
// large answer (a relay body near its limit) the next ones come from the heap
// and stay resident for good. A fixed threshold gives every large buffer back
// to the system when it is freed.
void return_large_buffers_when_freed() {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace

int run() {
    return_large_buffers_when_freed();
    // The window class, and so the desktop entry match, must not depend on the
    // name the program was started under.
    g_set_prgname(std::string(kProgramName).c_str());
    collect_page_garbage_in_full();
    // Runs while GTK starts; the answer is needed only for the first page.
    SandboxProbe sandbox = start_sandbox_probe();
    int argc = 0;
    char** argv = nullptr;
    if (!gtk_init_check(&argc, &argv)) {
        return fail(
            "cannot open the display; start it inside a desktop session (is DISPLAY or "
            "WAYLAND_DISPLAY set?)");
    }
    set_default_window_icon();

    // The state exists before the loop dispatches anything, so the page's first
    // command always finds it; nothing here touches the network.
    auto client = make_http_client();
    if (!client)
        return fail("cannot start the HTTP client: " + client.error());
    LoadedConfig loaded = load_config();
    if (loaded.problem)
        report_unreadable(*loaded.problem);
    AppState state(std::move(client).value(), std::move(loaded));
    if (Status opened = state.shell.open_window(finish_sandbox_probe(sandbox)); !opened)
        return fail(opened.error());

    gtk_main();
    return 0;
}

}  // namespace kp
