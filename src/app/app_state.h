#pragma once
// The composition root: everything the program builds, owned in one place and
// torn down in the order the pieces need.

#include <memory>

#include "bridge/bridge.h"
#include "config/config.h"
#include "shell/shell.h"
#include "stream/wake_watch.h"

namespace kp {

class HttpClient;

struct AppState {
    AppState(std::shared_ptr<HttpClient> client, LoadedConfig loaded);
    // The stream goes first (it emits to the shell), then the client with any
    // open request (whose pending page answers still reach a live view), then
    // the shell with its window, and the backend's last fields.
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    Backend backend;
    Shell shell{backend};
    // Declared last so it goes first: it reaches into the backend.
    std::unique_ptr<WakeWatch> wake;
};

}  // namespace kp
