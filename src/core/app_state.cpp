#include "core/app_state.h"

#include "http/http_client.h"
#include "stream/sse_loop.h"

namespace kp {

AppState::AppState(std::shared_ptr<HttpClient> client_, PanelConfig config_)
    : client(std::move(client_)), config(std::move(config_)) {}

AppState::~AppState() = default;

}  // namespace kp
