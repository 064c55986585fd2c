#pragma once
// What the page's process may do, and how it runs. The panel shows one page of
// text and cards; everything else the engine offers is a way in for a page gone
// wrong, so it is switched off, and the process runs in WebKit's sandbox where
// that can start.

#include <webkit2/webkit2.h>

#include <string>

#include "core/owned.h"

namespace kp {

// Switches off WebGL, audio, media and capture, developer tools, file-URL
// access and scripts opening windows.
void restrict_page_features(WebKitSettings* settings);

// Refuses every permission the engine asks for (location, camera, notifications…).
SignalConnection deny_permission_requests(WebKitWebView* view);

// Makes the page's process collect its script garbage in full every time.
// Call before any thread starts: it sets the environment the process inherits.
void collect_page_garbage_in_full();

struct SandboxChoice {
    bool enabled = false;
    // Why not, when not: said once on standard error.
    std::string reason;
};

// Whether bubblewrap can start here: some containers and hardened kernels allow
// no user namespaces, and WebKit's sandbox would then leave the window blank.
// Decided by starting it once before the first page: started first thing, so
// it runs while GTK starts, and its answer taken when the web context is made.
struct SandboxProbe {
    GObjectPtr<GSubprocess> bubblewrap;
    SandboxChoice early;  // the answer when bubblewrap could not be started at all
};

SandboxProbe start_sandbox_probe();
// Waits for the probe if it has not ended yet.
SandboxChoice finish_sandbox_probe(SandboxProbe& probe);

}  // namespace kp
