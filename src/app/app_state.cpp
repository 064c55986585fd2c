#include "app/app_state.h"

#include "http/http_client.h"

namespace kp {

AppState::AppState(std::shared_ptr<HttpClient> client, LoadedConfig loaded)
    : backend{.client = std::move(client),
              .config = std::move(loaded.config),
              .config_problem = std::move(loaded.problem)},
      // After a wake-up or a network's return the connection is most likely
      // dead: the attempt ends now instead of minutes later.
      wake(watch_system([this](const std::string& reason) { interrupt_sse(backend, reason); })) {}

AppState::~AppState() {
    wake.reset();
    stop_sse(backend);
    backend.client.reset();
}

}  // namespace kp
