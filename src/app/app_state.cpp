#include "app/app_state.h"

#include "http/http_client.h"

namespace kp {

AppState::AppState(std::shared_ptr<HttpClient> client, PanelConfig config)
    : backend{std::move(client), std::move(config), nullptr} {}

AppState::~AppState() {
    stop_sse(backend);
    backend.client.reset();
}

}  // namespace kp
