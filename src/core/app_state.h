#pragma once
// The one shared backend state. Everything runs on the GLib main loop, so the
// members need no locks: a command or the stream task copies `config` when it
// starts and never holds a reference into it across a callback.

#include <memory>

#include "config/config.h"

namespace kp {

class HttpClient;
class StreamTask;

struct AppState {
    AppState(std::shared_ptr<HttpClient> client, PanelConfig config);
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    std::shared_ptr<HttpClient> client;
    PanelConfig config;
    std::unique_ptr<StreamTask> stream_task;
};

}  // namespace kp
