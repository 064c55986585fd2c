#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/result.h"

namespace kp {

// The largest answer the relay hands to the page. The server's answers are a
// few kilobytes; anything near this is a fault, and holding it (several times:
// here, as text, and again in the web process) could exhaust memory.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} * 1024 * 1024;

using RelayDone = std::function<void(Result<std::string>)>;

class HttpClient;

// Relays one page request to the configured server with the bearer token;
// `done` runs exactly once, later, on the main loop. An answer larger than
// kMaxAnswerBytes is refused with "answer too large" once the limit is passed.
void api_request(HttpClient& client, const PanelConfig& config, const std::string& method,
                 const std::string& path, const std::optional<std::string>& body, RelayDone done);

// The method actually sent: POST, PUT or DELETE when `method` upper-cases
// (full Unicode mapping) to exactly that, otherwise GET.
std::string relay_method(std::string_view method);

}  // namespace kp
