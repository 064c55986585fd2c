#pragma once
// The page's commands: the six of the server panel, `announce`, which hands
// the screen reader what the page has decided to say, and `notification_server`,
// which tells the page's announcer which server shows the notifications. The name is matched
// exactly, each argument is taken from the page's argument object in order,
// and the command's answer goes back through `reply` exactly once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/event_sink.h"
#include "core/result.h"
#include "relay/relay.h"
#include "stream/notice_hold.h"
#include "stream/stream_task.h"

namespace kp {

// A command's answer keeps its members in the order they were set.
using Answer = nlohmann::ordered_json;
using Reply = std::function<void(Result<Answer>)>;

class HttpClient;

// What the commands act on. The composition root owns it; everything runs on
// the main loop, so none of it needs locks. A command or the stream task
// copies `config` when it starts and never holds a reference into it across
// a callback.
// Built by named members (`Backend{.client = ..., .config = ...}`), so that a
// change of their order cannot swap two of them.
struct Backend {
    std::shared_ptr<HttpClient> client{};
    // The page's calls take turns on it; waiting ones die with the client.
    RelayQueue relay_calls{};
    PanelConfig config{};
    // Set while config.json is one the loader could not use; a save ends it.
    std::optional<ConfigProblem> config_problem{};
    // Declared after `config` so it goes first: the task reads `config`.
    std::unique_ptr<StreamTask> stream_task{};
    // Id-only notices' notifications, until the page's request for the
    // message brings the server's answer back through the relay. Shared with
    // the stream task and with the relay's calls in flight.
    std::shared_ptr<NoticeHold> notices = std::make_shared<NoticeHold>();
};

// Aborts the running stream, if any, and starts a new one at once.
void start_sse(Backend& backend, EventSink& sink);
// Aborts the running stream, if any; an aborted task emits nothing more.
void stop_sse(Backend& backend);
// Ends the running stream's attempt in flight as a failure with `reason`;
// the stream then waits and reconnects as after any failure.
void interrupt_sse(Backend& backend, const std::string& reason);

struct ApiRequestArgs {
    std::string method;
    std::string path;
    std::optional<std::string> body;
};

// The page's arguments for `api_request`, or the text the call is rejected with.
Result<ApiRequestArgs> api_request_args(const nlohmann::json& args);

void dispatch_command(Backend& backend, EventSink& sink, const std::string& name,
                      const nlohmann::json& args, const Reply& reply);

// Bridge event names: Unicode letters and digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

}  // namespace kp
