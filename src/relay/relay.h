#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/result.h"

namespace kp {

using RelayDone = std::function<void(Result<std::string>)>;

class HttpClient;

// Relays one page request to the configured server with the bearer token;
// `done` runs exactly once, later, on the main loop.
void api_request(HttpClient& client, const PanelConfig& config, const std::string& method,
                 const std::string& path, const std::optional<std::string>& body, RelayDone done);

// The method actually sent: POST, PUT or DELETE when `method` upper-cases
// (full Unicode mapping) to exactly that, otherwise GET.
std::string relay_method(std::string_view method);

}  // namespace kp
