#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/result.h"

namespace kp {

using RelayDone = std::function<void(Result<std::string>)>;

// Relays one page request to the configured server with the bearer token;
// `done` runs exactly once, later, on the main loop.
void api_request(AppState& state, const std::string& method, const std::string& path,
                 const std::optional<std::string>& body, RelayDone done);

}  // namespace kp
