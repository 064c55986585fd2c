#pragma once
// The page's six commands: the name is matched exactly, each argument is taken
// from the page's argument object in order, and the command's answer goes back
// through `reply` exactly once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/result.h"

namespace kp {

using Reply = std::function<void(Result<nlohmann::json>)>;

struct ApiRequestArgs {
    std::string method;
    std::string path;
    std::optional<std::string> body;
};

// The page's arguments for `api_request`, or the text the call is rejected with.
Result<ApiRequestArgs> api_request_args(const nlohmann::json& args);

void dispatch_command(const std::shared_ptr<AppState>& state, AppHandle& app,
                      const std::string& name, const nlohmann::json& args, const Reply& reply);

// Bridge event names: Unicode letters and digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

}  // namespace kp
